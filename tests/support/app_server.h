// The whole service in-process: the route table of main.cpp, a real database
// file in a temporary folder, and a raw-socket client.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "internal/app/auth/settings.h"
#include "internal/database/database.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

void RegisterRoutes(server::Server& app);  // main.cpp

namespace testing_support {

inline constexpr char kTestEmail[] = "user@example.com";
inline constexpr char kTestPassword[] = "correct horse";
inline constexpr char kTestKey[] = "test-signing-key";

// The database file of this test process, created once.
inline const std::string& TestDatabasePath() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/bookmarks-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::string p = std::string(tmpl) + "/bookmarks.db";
    if (database::Error err = database::InitDB(p)) throw std::runtime_error(err.text);
    auth::SetAuthSettings({kTestEmail, kTestPassword, kTestKey});
    return p;
  }();
  return path;
}

// Runs SQL on the test database through a connection of its own.
inline void RawSql(const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(TestDatabasePath().c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string error = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(error);
}

class AppServer {
 public:
  AppServer() {
    TestDatabasePath();
    RawSql("DELETE FROM bookmarks; DELETE FROM categories; DELETE FROM sqlite_sequence;");
    RegisterRoutes(*server_);
    port_ = server_.Start();
  }

  std::uint16_t port() const { return port_; }

  // One request on a fresh connection. `headers` are extra header lines, each
  // ending in CRLF.
  Reply Send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& headers = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + headers;
    if (!body.empty() || method == "POST" || method == "PUT") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return Exchange(port_, req, method == "HEAD");
  }
  Reply Json(const std::string& method, const std::string& target, const std::string& body,
             const std::string& headers = "") {
    return Send(method, target, body, "Content-Type: application/json\r\n" + headers);
  }

 private:
  TestServer server_;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support

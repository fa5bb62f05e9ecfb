// Crash safety: the service killed with SIGKILL while many clients create
// categories, then started again on the same file, has a sound file and
// every category whose creation it acknowledged.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::Connection;
using testing_support::Reply;
using testing_support::ServerProcess;

constexpr int kWorkers = 8;
constexpr int kRounds = 3;
// Acknowledged creates to wait for in each round before the kill.
constexpr int kCreatesPerRound = 150;

std::string ScratchDir() {
  char tmpl[] = "/tmp/bookmarks-crash-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

Reply PostJson(Connection& c, const std::string& target, const std::string& body) {
  return c.RoundTrip("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Creates categories on one keep-alive connection until the server is gone.
// Returns alias -> id for every create answered 200.
std::map<std::string, std::int64_t> CreateUntilGone(std::uint16_t port, int worker, int round,
                                                    std::atomic<int>* acked) {
  std::map<std::string, std::int64_t> acks;
  try {
    Connection c(port);
    for (int i = 0;; ++i) {
      const std::string alias =
          "r" + std::to_string(round) + "w" + std::to_string(worker) + "n" + std::to_string(i);
      const Reply r = PostJson(c, "/api/categories", R"({"name":"crash","alias":")" + alias + "\"}");
      if (r.status != 200) {
        ADD_FAILURE() << "create answered " << r.status << ": " << r.body;
        break;
      }
      acks[alias] = boost::json::parse(r.body).at("id").as_int64();
      acked->fetch_add(1);
    }
  } catch (const std::runtime_error&) {
    // The connection broke: the server was killed mid-request.
  }
  return acks;
}

std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    result = sqlite3_step(stmt) == SQLITE_ROW
                 ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                 : sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return result;
}

// Every acknowledged category is listed by the server with its id.
void ExpectAllListed(std::uint16_t port, const std::map<std::string, std::int64_t>& acked) {
  Connection c(port);
  const Reply r = c.RoundTrip("GET /api/categories HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::int64_t> listed;
  const boost::json::value list = boost::json::parse(r.body);
  for (const auto& v : list.as_array()) {
    const auto& o = v.as_object();
    listed[std::string(o.at("alias").as_string())] = o.at("id").as_int64();
  }
  std::size_t missing = 0;
  for (const auto& [alias, id] : acked) {
    const auto it = listed.find(alias);
    if (it == listed.end() || it->second != id) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged creates";
}

TEST(CrashSafety, AcknowledgedCreatesSurviveSigkill) {
  const std::string dir = ScratchDir();
  const std::string db = dir + "/bookmarks.db";
  std::map<std::string, std::int64_t> acked;
  std::mt19937 random(std::random_device{}());

  for (int round = 0; round <= kRounds; ++round) {
    ServerProcess server(db);
    // The restart rolled back whatever the kill interrupted.
    EXPECT_EQ(IntegrityCheck(db), "ok") << "after round " << round;
    ExpectAllListed(server.port(), acked);
    if (round == kRounds) break;

    std::atomic<int> count{0};
    std::vector<std::map<std::string, std::int64_t>> results(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back(
          [&, w] { results[w] = CreateUntilGone(server.port(), w, round, &count); });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count < kCreatesPerRound && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Land the kill anywhere in a statement's life: parse, journal, commit.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    const int status = server.Kill(SIGKILL);
    for (auto& t : workers) t.join();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_GE(count, kCreatesPerRound) << "no progress before the kill";
    for (const auto& r : results) acked.insert(r.begin(), r.end());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

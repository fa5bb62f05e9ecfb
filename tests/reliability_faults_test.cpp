// Storage faults met by a running service: a file it may only read, a file
// another process keeps locked, a disk that fills up. Each write answers with
// the storage error text (or waits, for a lock), reads go on, and the service
// never exits or stalls.
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

namespace {

using testing_support::Connection;
using testing_support::Reply;
using testing_support::ServerProcess;

constexpr uid_t kNobody = 65534;

// A folder of its own, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/bookmarks-faults-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Reply Request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::string& json = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
  if (!json.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n";
  }
  return testing_support::Exchange(port, req + "\r\n" + json);
}

std::string ErrorJson(const std::string& text) { return R"({"error":")" + text + "\"}"; }

// Starts a request without reading its reply.
std::unique_ptr<Connection> Begin(std::uint16_t port, const std::string& method,
                                  const std::string& target, const std::string& json = "") {
  auto c = std::make_unique<Connection>(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
  if (!json.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n";
  }
  c->Send(req + "\r\n" + json);
  return c;
}

// True when nothing arrives on `c` within `ms`.
bool Quiet(const Connection& c, int ms) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

// The writes of the service, each of which must meet the fault. Category 1
// and bookmark 1 exist; an empty URL fails its page fetch at once, so the
// bookmark create reaches its insert without touching the network.
struct Write {
  const char* method;
  const char* target;
  const char* json;
};
constexpr Write kWrites[] = {
    {"POST", "/api/categories", R"({"name":"new","alias":"new"})"},
    {"PUT", "/api/categories/1", R"({"name":"renamed","alias":"kept"})"},
    {"POST", "/api/bookmarks", R"({"category_id":1,"url":""})"},
    {"DELETE", "/api/bookmarks/1", ""},
    {"DELETE", "/api/categories/1", ""},
};

// A database with category 1 ("kept") and one bookmark in it, made by the
// service itself.
void Seed(const std::string& db) {
  ServerProcess seed(db);
  ASSERT_EQ(Request(seed.port(), "POST", "/api/categories", R"({"name":"kept","alias":"kept"})")
                .status,
            200);
  ASSERT_EQ(Request(seed.port(), "POST", "/api/bookmarks", R"({"category_id":1,"url":""})").status,
            200);
}

// Reads answer as before the fault.
void ExpectReadsWork(std::uint16_t port) {
  const Reply list = Request(port, "GET", "/api/categories");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"("alias":"kept")"), std::string::npos) << list.body;
  EXPECT_EQ(Request(port, "GET", "/api/categories/1/bookmarks").status, 200);
}

// Every kind of write answers 500 with the storage text, and reads go on.
void ExpectWritesRefusedReadsServed(std::uint16_t port, const std::string& storage_text) {
  for (const Write& w : kWrites) {
    SCOPED_TRACE(std::string(w.method) + " " + w.target);
    const Reply r = Request(port, w.method, w.target, w.json);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, ErrorJson(storage_text));
    ExpectReadsWork(port);
  }
}

TEST(StorageFaults, ReadOnlyFileRefusesWritesAndKeepsServingReads) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  const std::string db = dir + "/bookmarks.db";
  Seed(db);
  // As root, permissions stop nothing: the service drops to nobody, for
  // whom the folder and the file are read-only.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0444), 0);
  ServerProcess server(db, [] {
    if (::geteuid() != 0) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
  });

  ExpectWritesRefusedReadsServed(server.port(), "sqlite3: attempt to write a readonly database");
  EXPECT_TRUE(server.Running());
}

class SqliteConnection {
 public:
  explicit SqliteConnection(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 30000);
  }
  ~SqliteConnection() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    const std::string error = msg ? msg : "";
    sqlite3_free(msg);
    if (rc != SQLITE_OK) throw std::runtime_error(sql + ": " + error);
  }

 private:
  sqlite3* db_ = nullptr;
};

struct LockCase {
  const char* begin;
  bool reads_wait;  // an exclusive lock keeps readers out too

  friend void PrintTo(const LockCase& c, std::ostream* os) { *os << c.begin; }
};

class LockedByAnotherProcess : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockedByAnotherProcess, WritesWaitThenSucceed) {
  const ScratchDir scratch;
  const std::string db = scratch.path() + "/bookmarks.db";
  Seed(db);
  ServerProcess server(db);

  // This test process is the other process: it holds the lock with a write
  // of its own in an open transaction.
  SqliteConnection holder(db);
  holder.Exec(GetParam().begin);
  holder.Exec("INSERT INTO categories (name, alias) VALUES ('held', 'held')");

  auto write = Begin(server.port(), "POST", "/api/categories", R"({"name":"w","alias":"waited"})");
  auto read = Begin(server.port(), "GET", "/api/categories");
  // The service goes on answering what needs no storage.
  EXPECT_EQ(Request(server.port(), "GET", "/api/profile").status, 200);
  if (GetParam().reads_wait) {
    EXPECT_TRUE(Quiet(*read, 300)) << "a read got past an exclusive lock";
  } else {
    const Reply r = read->Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("held"), std::string::npos) << "saw an uncommitted row";
  }
  EXPECT_TRUE(Quiet(*write, 300)) << "a write got past the lock";

  holder.Exec("COMMIT");
  const Reply w = write->Read(false, 30000);
  EXPECT_EQ(w.status, 200) << w.body;
  if (GetParam().reads_wait) {
    EXPECT_EQ(read->Read(false, 30000).status, 200);
  }
  const Reply list = Request(server.port(), "GET", "/api/categories");
  for (const char* alias : {"kept", "held", "waited"}) {
    EXPECT_NE(list.body.find("\"alias\":\"" + std::string(alias) + "\""), std::string::npos)
        << alias << " missing from " << list.body;
  }
  EXPECT_TRUE(server.Running());
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedByAnotherProcess,
                         ::testing::Values(LockCase{"BEGIN IMMEDIATE", false},
                                           LockCase{"BEGIN EXCLUSIVE", true}),
                         [](const auto& info) {
                           return std::string(info.param.reads_wait ? "Exclusive" : "Reserved");
                         });

// A small tmpfs of its own, in a mount namespace of this process, so that
// nothing is left mounted whatever happens to the test.
class SmallDisk {
 public:
  std::string Mount(const std::string& dir) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("make / private: ") + std::strerror(errno);
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    dir_ = dir;
    return {};
  }
  ~SmallDisk() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

// Writes zeros to `path` until the file system has no room left.
void FillUp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<char> block(4096);
  while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
  }
  EXPECT_EQ(errno, ENOSPC);
  std::fclose(f);
}

TEST(StorageFaults, FullDiskRefusesWritesThenRecovers) {
  const ScratchDir scratch;
  const std::string& dir = scratch.path();
  SmallDisk disk;
  if (const std::string why = disk.Mount(dir); !why.empty()) {
    GTEST_SKIP() << "cannot make a small file system here (" << why << ")";
  }
  const std::string db = dir + "/bookmarks.db";
  Seed(db);
  ServerProcess server(db);
  FillUp(dir + "/filler");

  ExpectWritesRefusedReadsServed(server.port(), "sqlite3: database or disk is full");

  std::filesystem::remove(dir + "/filler");
  for (const Write& w : kWrites) {
    SCOPED_TRACE(std::string("after space returned: ") + w.method + " " + w.target);
    const Reply r = Request(server.port(), w.method, w.target, w.json);
    EXPECT_EQ(r.status, std::string(w.method) == "DELETE" ? 204 : 200) << r.body;
  }
  EXPECT_TRUE(server.Running());
}

}  // namespace

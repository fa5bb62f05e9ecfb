// Lock waits and the connection pool, against a second SQLite handle that
// holds the file's locks the way another writer would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"

namespace database {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema =
    "CREATE TABLE categories (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
    "alias TEXT NOT NULL UNIQUE);"
    "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY AUTOINCREMENT, category_id INTEGER, "
    "url TEXT NOT NULL, FOREIGN KEY(category_id) REFERENCES categories(id) ON DELETE CASCADE);";

// A second handle on the file that takes and releases its locks on demand.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  ~LockHolder() { sqlite3_close(db_); }
  // "IMMEDIATE" keeps other writers out; "EXCLUSIVE" keeps readers out too.
  void Begin(const char* kind) {
    ASSERT_EQ(sqlite3_exec(db_, (std::string("BEGIN ") + kind).c_str(), nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  void Exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Statements started on an event loop of their own thread. Like the server's
// loops it has a reactor (the timer brings one), so a completion posted from
// the pool wakes it through the reactor while the poster holds the loop's
// lock. A loop without one sleeps on a condition variable that Asio signals
// after releasing that lock, which races with destroying the loop at the end
// of a test.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }), id_(thread_.get_id()) {}
  ~Loop() { Join(); }

  template <typename F>
  void Spawn(F f) {
    boost::asio::co_spawn(io_, std::move(f), boost::asio::detached);
  }
  // Waits for every spawned statement to finish.
  void Join() {
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::thread::id thread_id() const { return id_; }

 private:
  boost::asio::io_context io_;
  boost::asio::steady_timer reactor_{io_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
  const std::thread::id id_;
};

// Polls `done` for up to ten seconds; false if it never came true.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class PoolTest : public testing::Test {
 protected:
  PoolTest() : path_(MakePath()) {}
  ~PoolTest() override { fs::remove_all(fs::path(path_).parent_path()); }

  static std::string MakePath() {
    std::string tmpl = (fs::temp_directory_path() / "dbpool-XXXXXX").string();
    return (fs::path(mkdtemp(tmpl.data())) / "bookmarks.db").string();
  }

  void Init(Database& db) {
    ASSERT_FALSE(db.ExecuteBlocking(kSchema).error);
    ASSERT_FALSE(
        db.ExecuteBlocking("INSERT INTO categories (name, alias) VALUES ('c', 'c')").error);
  }

  std::string path_;
};

TEST_F(PoolTest, WriterWaitsForTheLockAndResumesOnItsLoop) {
  Database db(path_);
  Init(db);
  LockHolder other(path_);
  other.Begin("IMMEDIATE");
  other.Exec("INSERT INTO categories (name, alias) VALUES ('other', 'other')");

  ExecResult result;
  std::thread::id resumed_on;
  Loop loop;
  loop.Spawn([&]() -> boost::asio::awaitable<void> {
    result = co_await db.Execute("INSERT INTO categories (name, alias) VALUES (?, ?)", {"w", "w"});
    resumed_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(WaitFor([&] { return db.Stats().idle == 0; }));  // the insert holds its connection
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  other.Exec("COMMIT");
  loop.Join();

  EXPECT_FALSE(result.error) << result.error.text;
  EXPECT_EQ(result.last_insert_id, 3);  // after the other writer's row
  EXPECT_EQ(resumed_on, loop.thread_id());
}

TEST_F(PoolTest, ReaderRefusedOnItsLoopWaitsOnThePool) {
  Database db(path_);
  Init(db);
  LockHolder other(path_);
  other.Begin("EXCLUSIVE");
  other.Exec("INSERT INTO categories (name, alias) VALUES ('other', 'other')");

  QueryResult result;
  std::thread::id resumed_on;
  Loop loop;
  loop.Spawn([&]() -> boost::asio::awaitable<void> {
    result = co_await db.Query("SELECT name FROM categories ORDER BY id", {});
    resumed_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(WaitFor([&] { return db.Stats().idle == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  other.Exec("COMMIT");
  loop.Join();

  ASSERT_FALSE(result.error) << result.error.text;
  std::string names, name;
  while (result.rows.Next()) {
    ASSERT_FALSE(result.rows.Scan({&name}));
    names += name + ";";
  }
  EXPECT_EQ(names, "c;other;");  // read after the other writer committed
  EXPECT_EQ(resumed_on, loop.thread_id());
}

TEST_F(PoolTest, GivesUpAfterTheBusyTimeout) {
  Database db(path_, Options{std::chrono::milliseconds(100)});
  Init(db);
  LockHolder other(path_);
  other.Begin("EXCLUSIVE");

  ExecResult exec;
  QueryResult query;
  Error row;
  std::int64_t id = 0;
  Loop loop;
  loop.Spawn([&]() -> boost::asio::awaitable<void> {
    exec = co_await db.Execute("INSERT INTO categories (name, alias) VALUES (?, ?)", {"w", "w"});
    query = co_await db.Query("SELECT id FROM categories", {});
    row = co_await db.QueryRow("SELECT id FROM categories", {}, {&id});
  });
  loop.Join();
  EXPECT_EQ(exec.error.text, "sqlite3: database is locked");
  // A failed step ends the rows of a query without an error.
  EXPECT_FALSE(query.error);
  EXPECT_EQ(query.rows.size(), 0u);
  EXPECT_EQ(row.text, "sqlite3: database is locked");

  // Released, the same connection works again.
  other.Exec("COMMIT");
  EXPECT_FALSE(db.ExecuteBlocking("INSERT INTO categories (name, alias) VALUES ('w', 'w')").error);
  EXPECT_EQ(db.Stats().open, 1u);
}

TEST_F(PoolTest, EveryConnectionEnforcesForeignKeysAndTwoStayIdle) {
  Database db(path_);
  Init(db);
  LockHolder other(path_);
  other.Begin("IMMEDIATE");

  constexpr int kWriters = 3;
  std::vector<ExecResult> results(kWriters);
  Loop loop;
  for (ExecResult& r : results) {
    loop.Spawn([&db, &r]() -> boost::asio::awaitable<void> {
      r = co_await db.Execute("INSERT INTO bookmarks (category_id, url) VALUES (?, ?)", {42, "u"});
    });
  }
  // All three wait at once, each on a connection of its own.
  ASSERT_TRUE(WaitFor([&] { return db.Stats().open == kWriters; }));
  other.Exec("COMMIT");
  loop.Join();

  for (const ExecResult& r : results) {
    EXPECT_EQ(r.error.text, "sqlite3: constraint failed: FOREIGN KEY constraint failed");
  }
  const PoolStats stats = db.Stats();
  EXPECT_EQ(stats.open, 2u);
  EXPECT_EQ(stats.idle, 2u);
}

}  // namespace
}  // namespace database

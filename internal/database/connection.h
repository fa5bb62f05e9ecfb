// Pooled SQLite connections. Internal to the database package.
//
// A Connection carries this package's settings from the moment it is open
// (extended result codes, foreign keys on, the busy rule) and caches its
// prepared statements by SQL text. The busy rule: a statement refused by a
// lock retries; a retry that would follow the previous attempt within 1 ms is
// preceded by a random pause of 0 to 2097151 ns; once the busy time-out has
// passed since the statement's first refusal it gives up (SQLITE_BUSY).
//
// Thread-safety: a Connection is used by one thread at a time (it may move
// between threads). ConnectionPool may be used from any thread at once; its
// lock is never held across an SQLite call.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/database/database.h"

namespace database::detail {

class Connection {
 public:
  // A statement ready to bind. `cached` ones stay with the connection; others
  // are finalized by Finish. `multi` is set when text follows the first
  // statement that is more than white space, semicolons and comments.
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    bool cached = false;
    bool multi = false;
  };

  // Opens `path`. On failure returns null with the storage error in *error.
  static std::unique_ptr<Connection> Open(const std::string& path,
                                          std::chrono::milliseconds busy_timeout, Error* error);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // Starts a statement's busy clock. Without `may_wait` a lock refusal is
  // answered at once with SQLITE_BUSY. A statement that has already waited
  // for its turn before reaching SQLite passes when that wait began: it
  // counts as the statement's first refusal.
  void BeginStatement(bool may_wait, std::chrono::steady_clock::time_point refused_at = {});
  // Lets the current statement wait, keeping the clock of its first refusal.
  void ContinueWaiting();

  // Gets `sql` ready from the cache or by preparing it; a text without any
  // statement yields a null stmt. Returns an SQLite result code.
  int Prepare(std::string_view sql, Statement* out);
  // Releases what Prepare gave: reset and unbound, or finalized.
  void Finish(const Statement& s);

  // The storage error for result code `rc` of the last call on this
  // connection. Take it before Finish, which may replace the message.
  Error ErrorFor(int rc) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Connection(sqlite3* db, std::chrono::milliseconds busy_timeout);
  static int OnBusy(void* self, int count);

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
  const Clock::duration busy_timeout_;
  bool may_wait_ = true;
  Clock::time_point first_refusal_{};  // epoch: not refused yet
  Clock::time_point last_attempt_{};
};

// Connections to one file: opened on demand, any number in use, at most two
// idle kept.
class ConnectionPool {
 public:
  ConnectionPool(std::string path, std::chrono::milliseconds busy_timeout);
  ~ConnectionPool();

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a new one. On failure null with *error set.
  std::unique_ptr<Connection> Acquire(Error* error);
  // Returns `c` to the idle set, or closes it when two are idle already.
  void Release(std::unique_ptr<Connection> c);

  PoolStats Stats() const;

 private:
  static constexpr std::size_t kMaxIdle = 2;

  const std::string path_;
  const std::chrono::milliseconds busy_timeout_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::size_t open_ = 0;                           // guarded by mu_
};

}  // namespace database::detail

// Opening connections, the busy rule, the statement cache and the pool.
#include "internal/database/connection.h"

#include <random>
#include <thread>
#include <utility>

namespace database::detail {

namespace {

// Statements a connection keeps prepared. The service uses a handful of fixed
// texts; the bound only stops text built at run time from growing the cache.
constexpr std::size_t kMaxCachedStatements = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True when `tail` holds only white space, semicolons and comments.
bool IsEmptyTail(std::string_view tail) {
  std::size_t i = 0;
  while (i < tail.size()) {
    if (IsSpace(tail[i]) || tail[i] == ';') {
      ++i;
    } else if (tail.substr(i, 2) == "--") {
      const std::size_t eol = tail.find('\n', i);
      i = eol == std::string_view::npos ? tail.size() : eol + 1;
    } else if (tail.substr(i, 2) == "/*") {
      const std::size_t close = tail.find("*/", i + 2);
      i = close == std::string_view::npos ? tail.size() : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

std::chrono::nanoseconds RandomPause() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  thread_local std::uniform_int_distribution<std::int64_t> pause(0, 2097151);
  return std::chrono::nanoseconds(pause(rng));
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(const std::string& path,
                                             std::chrono::milliseconds busy_timeout, Error* error) {
  // NOMUTEX: the pool hands a connection to one thread at a time, so SQLite's
  // own per-call locking would only cost time (a fifth of a short query's).
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kFlags, nullptr);
  if (rc != SQLITE_OK) {
    *error = Error{ErrorText(rc, db != nullptr ? sqlite3_errmsg(db) : nullptr)};
    sqlite3_close(db);
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection(db, busy_timeout));
  rc = sqlite3_busy_handler(db, &Connection::OnBusy, c.get());
  // The engine may be built with foreign keys off by default; switching them
  // on through the configuration runs no statement.
  int fkeys = 0;
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fkeys);
  if (rc == SQLITE_OK && fkeys != 1) rc = SQLITE_ERROR;
  if (rc != SQLITE_OK) {
    *error = c->ErrorFor(rc);
    return nullptr;
  }
  return c;
}

Connection::Connection(sqlite3* db, std::chrono::milliseconds busy_timeout)
    : db_(db), busy_timeout_(busy_timeout) {}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Connection::BeginStatement(bool may_wait, Clock::time_point refused_at) {
  may_wait_ = may_wait;
  first_refusal_ = last_attempt_ = refused_at;
}

void Connection::ContinueWaiting() {
  may_wait_ = true;
  if (first_refusal_ == Clock::time_point{}) first_refusal_ = last_attempt_ = Clock::now();
}

int Connection::OnBusy(void* self, int /*count*/) {
  auto* c = static_cast<Connection*>(self);
  const Clock::time_point now = Clock::now();
  if (c->first_refusal_ == Clock::time_point{}) c->first_refusal_ = c->last_attempt_ = now;
  if (!c->may_wait_ || now - c->first_refusal_ >= c->busy_timeout_) return 0;
  // Retrying at once after a quick refusal would only spin; a random pause
  // also keeps competing waiters from retrying in step.
  if (now - c->last_attempt_ < std::chrono::milliseconds(1)) {
    std::this_thread::sleep_for(RandomPause());
  }
  c->last_attempt_ = Clock::now();
  return 1;
}

int Connection::Prepare(std::string_view sql, Statement* out) {
  *out = Statement{};
  if (auto it = cache_.find(sql); it != cache_.end()) {
    out->stmt = it->second;
    out->cached = true;
    return SQLITE_OK;
  }
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &out->stmt, &tail);
  if (rc != SQLITE_OK || out->stmt == nullptr) return rc;
  if (!IsEmptyTail(std::string_view(tail, sql.data() + sql.size() - tail))) {
    out->multi = true;
    return SQLITE_OK;
  }
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
  }
  cache_.emplace(std::string(sql), out->stmt);
  out->cached = true;
  return SQLITE_OK;
}

void Connection::Finish(const Statement& s) {
  if (s.stmt == nullptr) return;
  if (s.cached) {
    sqlite3_reset(s.stmt);
    sqlite3_clear_bindings(s.stmt);
  } else {
    sqlite3_finalize(s.stmt);
  }
}

Error Connection::ErrorFor(int rc) const { return Error{ErrorText(rc, sqlite3_errmsg(db_))}; }

ConnectionPool::ConnectionPool(std::string path, std::chrono::milliseconds busy_timeout)
    : path_(std::move(path)), busy_timeout_(busy_timeout) {
  idle_.reserve(kMaxIdle);
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<Connection> ConnectionPool::Acquire(Error* error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_;
  }
  std::unique_ptr<Connection> c = Connection::Open(path_, busy_timeout_, error);
  if (c == nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  return c;
}

void ConnectionPool::Release(std::unique_ptr<Connection> c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(c));
      return;
    }
    --open_;
  }
  c.reset();  // closes, outside the lock
}

PoolStats ConnectionPool::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return PoolStats{open_, idle_.size()};
}

}  // namespace database::detail

// The shared handle: running statements on pooled connections, off the
// event-loop thread where they may wait.
#include "internal/database/database.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "internal/database/connection.h"
#include "internal/database/convert.h"

namespace database {

namespace {

using detail::Connection;
using detail::ConnectionPool;

constexpr std::string_view kSchema =
    "\n\tCREATE TABLE IF NOT EXISTS categories (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,"
    "\n\t\tname TEXT NOT NULL,\n\t\talias TEXT NOT NULL UNIQUE\n\t);\n\tCREATE TABLE IF NOT "
    "EXISTS bookmarks (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tcategory_id INTEGER,"
    "\n\t\turl TEXT NOT NULL,\n\t\ttitle TEXT,\n\t\timage TEXT,\n\t\tcreated_at DATETIME "
    "DEFAULT CURRENT_TIMESTAMP,\n\t\tFOREIGN KEY(category_id) REFERENCES categories(id) ON "
    "DELETE CASCADE\n\t);";
static_assert(kSchema.size() == 412);

constexpr std::string_view kMultipleStatements = "sqlite3: multiple statements";
constexpr std::string_view kNoRows = "sql: no rows in result set";

Database* g_db = nullptr;

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// Where a statement stands after a try that was not allowed to wait.
enum class Outcome { kDone, kNeedsWait };

// What getting a statement ready came to.
enum class Ready { kBound, kEmpty, kScript, kFailed, kBusy };

// Prepares `sql` as one statement and binds `params`. A text of several
// statements without parameters yields kScript when `script_ok`. A lock
// refusal yields kBusy when the connection may not wait, else an error.
Ready PrepareBound(Connection& c, std::string_view sql, const Params& params, bool script_ok,
                   bool may_wait, Connection::Statement* st, Error* error) {
  int rc = c.Prepare(sql, st);
  if (rc != SQLITE_OK) {
    if (!may_wait && IsBusy(rc)) return Ready::kBusy;
    *error = c.ErrorFor(rc);
    return Ready::kFailed;
  }
  if (st->stmt == nullptr) return Ready::kEmpty;
  if (st->multi) {
    c.Finish(*st);
    if (params.empty() && script_ok) return Ready::kScript;
    *error = Error{std::string(kMultipleStatements)};
    return Ready::kFailed;
  }
  const int want = sqlite3_bind_parameter_count(st->stmt);
  if (static_cast<std::size_t>(want) != params.size()) {
    c.Finish(*st);
    *error = Error{"sql: expected " + std::to_string(want) + " arguments, got " +
                   std::to_string(params.size())};
    return Ready::kFailed;
  }
  for (int i = 0; i < want && rc == SQLITE_OK; ++i) {
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
      rc = sqlite3_bind_int64(st->stmt, i + 1, *n);
    } else {
      // A null pointer would bind NULL; an empty text must stay TEXT.
      const std::string_view t = std::get<std::string_view>(params[i]);
      rc = sqlite3_bind_text64(st->stmt, i + 1, t.data() != nullptr ? t.data() : "", t.size(),
                               SQLITE_STATIC, SQLITE_UTF8);
    }
  }
  if (rc != SQLITE_OK) {
    *error = c.ErrorFor(rc);
    c.Finish(*st);
    return Ready::kFailed;
  }
  return Ready::kBound;
}

// Steps `stmt` to its end; SQLITE_DONE or the failing code.
int StepToEnd(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  return rc;
}

// Runs a parameterless text of several statements in order, each in its own
// transaction, stopping at the first failure.
void RunScript(Connection& c, std::string_view sql, Error* error) {
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    c.BeginStatement(true);
    int rc = sqlite3_prepare_v3(c.db(), p, static_cast<int>(end - p), 0, &stmt, &tail);
    if (rc == SQLITE_OK && stmt == nullptr) return;  // only comments and white space left
    if (rc == SQLITE_OK && sqlite3_bind_parameter_count(stmt) != 0) {
      *error = Error{"sql: expected " + std::to_string(sqlite3_bind_parameter_count(stmt)) +
                     " arguments, got 0"};
      sqlite3_finalize(stmt);
      return;
    }
    if (rc == SQLITE_OK) rc = StepToEnd(stmt);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      *error = c.ErrorFor(rc);
      sqlite3_finalize(stmt);
      return;
    }
    sqlite3_finalize(stmt);
    p = tail;
  }
}

// Runs `sql` on `c`, waiting out locks by the busy rule; `refused_at` is when
// the statement first had to wait, if it already has.
ExecResult RunExecute(Connection& c, std::string_view sql, const Params& params,
                      std::chrono::steady_clock::time_point refused_at) {
  ExecResult out;
  sqlite3* db = c.db();
  const sqlite3_int64 changes_before = sqlite3_total_changes64(db);
  c.BeginStatement(true, refused_at);
  Connection::Statement st;
  switch (PrepareBound(c, sql, params, true, true, &st, &out.error)) {
    case Ready::kBound: {
      const int rc = StepToEnd(st.stmt);
      if (rc != SQLITE_DONE) out.error = c.ErrorFor(rc);
      c.Finish(st);
      break;
    }
    case Ready::kScript:
      RunScript(c, sql, &out.error);
      break;
    default:
      break;
  }
  if (!out.error && sqlite3_total_changes64(db) != changes_before) {
    out.last_insert_id = sqlite3_last_insert_rowid(db);
  }
  return out;
}

// Reads a cell through its sqlite3_value: one column call per cell instead of
// two or three, each with its own entry and exit checks (a twentieth of a
// 10-row read). The value is unprotected, which is safe here: a connection is
// used by one thread at a time, and the value only until the next step.
Value ColumnValue(sqlite3_stmt* stmt, int i) {
  sqlite3_value* cell = sqlite3_column_value(stmt, i);
  Value v;
  switch (sqlite3_value_type(cell)) {
    case SQLITE_INTEGER:
      v.type = Value::Type::kInteger;
      v.integer = sqlite3_value_int64(cell);
      break;
    case SQLITE_FLOAT:
      v.type = Value::Type::kReal;
      v.real = sqlite3_value_double(cell);
      break;
    case SQLITE_TEXT:
      v.type = Value::Type::kText;
      v.text = std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(cell)),
                                sqlite3_value_bytes(cell));
      break;
    case SQLITE_BLOB: {
      v.type = Value::Type::kBlob;
      const void* blob = sqlite3_value_blob(cell);
      v.text = std::string_view(static_cast<const char*>(blob),
                                blob != nullptr ? sqlite3_value_bytes(cell) : 0);
      break;
    }
    default:
      break;
  }
  return v;
}

std::string_view ColumnName(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_column_name(stmt, i);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

}  // namespace

// Copies the rows of a statement into a Rows.
class RowsBuilder {
 public:
  static constexpr std::size_t kReservedRows = 16;
  static constexpr std::size_t kReservedText = 1024;

  RowsBuilder(sqlite3_stmt* stmt, Rows* rows) : stmt_(stmt), rows_(rows) {
    const int n = sqlite3_column_count(stmt);
    rows->columns_.resize(n);
    // Room for a typical page of rows up front, instead of regrowing per row.
    rows->cells_.reserve(static_cast<std::size_t>(n) * kReservedRows);
    rows->text_.reserve(kReservedText);
    for (int i = 0; i < n; ++i) {
      Rows::Column& col = rows->columns_[i];
      const std::string_view name = ColumnName(stmt, i);
      col.name_offset = rows->text_.size();
      col.name_size = name.size();
      col.time = detail::IsTimeType(sqlite3_column_decltype(stmt, i));
      rows->text_.append(name);
    }
  }

  void AddRow() {
    const int n = static_cast<int>(rows_->columns_.size());
    for (int i = 0; i < n; ++i) {
      const Value v = ColumnValue(stmt_, i);
      Rows::Cell& cell = rows_->cells_.emplace_back();
      cell.type = v.type;
      cell.integer = v.integer;
      cell.real = v.real;
      cell.offset = rows_->text_.size();
      cell.size = v.text.size();
      rows_->text_.append(v.text);
    }
  }

 private:
  sqlite3_stmt* stmt_;
  Rows* rows_;
};

namespace {

// Reads all rows; a failed step ends them. Without leave to wait, a write or a
// lock refusal is left for a try that may wait.
Outcome RunQuery(Connection& c, std::string_view sql, const Params& params, bool may_wait,
                 QueryResult* out) {
  Connection::Statement st;
  const Ready ready = PrepareBound(c, sql, params, false, may_wait, &st, &out->error);
  if (ready == Ready::kBusy) return Outcome::kNeedsWait;
  if (ready != Ready::kBound) return Outcome::kDone;
  if (!may_wait && !sqlite3_stmt_readonly(st.stmt)) {
    c.Finish(st);
    return Outcome::kNeedsWait;
  }
  RowsBuilder builder(st.stmt, &out->rows);
  int rc;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) builder.AddRow();
  c.Finish(st);
  if (!may_wait && IsBusy(rc)) {
    out->rows = Rows();
    return Outcome::kNeedsWait;
  }
  return Outcome::kDone;
}

// Reads the first row into `dest`.
Outcome RunQueryRow(Connection& c, std::string_view sql, const Params& params, const Dests& dest,
                    bool may_wait, Error* error) {
  Connection::Statement st;
  const Ready ready = PrepareBound(c, sql, params, false, may_wait, &st, error);
  if (ready == Ready::kBusy) return Outcome::kNeedsWait;
  if (ready == Ready::kEmpty) *error = Error{std::string(kNoRows)};
  if (ready != Ready::kBound) return Outcome::kDone;
  if (!may_wait && !sqlite3_stmt_readonly(st.stmt)) {
    c.Finish(st);
    return Outcome::kNeedsWait;
  }
  const int rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    const int n = sqlite3_column_count(st.stmt);
    if (static_cast<std::size_t>(n) != dest.size()) {
      *error = detail::ScanCountError(n, dest.size());
    }
    for (int i = 0; i < n && !*error; ++i) {
      *error = detail::ScanValue(ColumnValue(st.stmt, i),
                                 detail::IsTimeType(sqlite3_column_decltype(st.stmt, i)), i,
                                 ColumnName(st.stmt, i), dest[i]);
    }
  } else if (rc == SQLITE_DONE) {
    *error = Error{std::string(kNoRows)};
  } else if (!may_wait && IsBusy(rc)) {
    c.Finish(st);
    return Outcome::kNeedsWait;
  } else {
    *error = c.ErrorFor(rc);
  }
  c.Finish(st);
  return Outcome::kDone;
}

// A pooled connection held for one statement, returned on every way out.
class Lease {
 public:
  Lease(ConnectionPool* pool, Error* error) : pool_(pool), conn_(pool->Acquire(error)) {}
  ~Lease() {
    if (conn_ != nullptr) pool_->Release(std::move(conn_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Connection* get() const { return conn_.get(); }

 private:
  ConnectionPool* pool_;
  std::unique_ptr<Connection> conn_;
};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own
// executor, which is kept from running out of work meanwhile.
template <typename Work>
auto OnPool(boost::asio::thread_pool& pool, Work& work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool, &work](auto handler) {
        auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(
            pool, [&work, handler = std::move(handler), guard = std::move(guard)]() mutable {
              work();
              // The completion takes the work guard along, so nothing of the
              // caller's io_context is touched on this thread once the post
              // returns: the caller may be done and its context gone by then.
              auto caller = boost::asio::get_associated_executor(handler);
              boost::asio::post(caller, [handler = std::move(handler),
                                         guard = std::move(guard)]() mutable {
                guard.reset();
                std::move(handler)();
              });
            });
      },
      boost::asio::use_awaitable);
}

// The right to write, held by one statement at a time.
class WriteTurn {
 public:
  // Takes the turn. While another statement holds it, waits at most
  // `timeout`, with *waited_since set to when the wait began; false when the
  // turn did not come in time.
  bool Take(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point* waited_since) {
    std::unique_lock<std::mutex> lock(mu_);
    if (taken_) {
      *waited_since = std::chrono::steady_clock::now();
      if (!given_back_.wait_until(lock, *waited_since + timeout, [this] { return !taken_; })) {
        return false;
      }
    }
    taken_ = true;
    return true;
  }

  void Give() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      taken_ = false;
    }
    given_back_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable given_back_;
  bool taken_ = false;  // guarded by mu_
};

}  // namespace

struct Database::Impl {
  Impl(std::string path, const Options& options)
      : busy_timeout(options.busy_timeout),
        pool(std::move(path), options.busy_timeout),
        threads(options.pool_threads) {}

  // Statements of Execute take turns here rather than meeting in SQLite's
  // file lock. Writers of this process that met there would poll the lock by
  // the busy rule, and a poll holds a shared lock for a moment: a commit that
  // runs into one waits by that same rule, with its random pause. Waiting
  // here, each writer starts as soon as the one before is done. The wait for
  // a turn is a wait for the lock, so it counts towards the busy time-out
  // from its start, with the same failure at the end.
  ExecResult ExecuteNow(std::string_view sql, const Params& params) {
    ExecResult out;
    Lease lease(&pool, &out.error);
    if (lease.get() == nullptr) return out;
    std::chrono::steady_clock::time_point refused_at{};
    if (!write_turn.Take(busy_timeout, &refused_at)) {
      out.error = Error{ErrorText(SQLITE_BUSY, nullptr)};
      return out;
    }
    struct GiveBack {
      WriteTurn& turn;
      ~GiveBack() { turn.Give(); }
    } give_back{write_turn};
    return RunExecute(*lease.get(), sql, params, refused_at);
  }

  const std::chrono::milliseconds busy_timeout;
  WriteTurn write_turn;
  ConnectionPool pool;
  boost::asio::thread_pool threads;  // declared last: joined before the pool closes
};

Database::Database(std::string path, Options options)
    : impl_(std::make_unique<Impl>(std::move(path), options)) {}

Database::~Database() = default;

boost::asio::awaitable<ExecResult> Database::Execute(std::string_view sql, Params params) {
  ExecResult out;
  auto work = [&] { out = impl_->ExecuteNow(sql, params); };
  co_await OnPool(impl_->threads, work);
  co_return out;
}

// Reads are tried on the calling thread first: most find no lock and finish
// without a thread hop. Only a refusal (or a statement that writes) moves to
// the pool, where the wait keeps counting from that first refusal.
boost::asio::awaitable<QueryResult> Database::Query(std::string_view sql, Params params) {
  QueryResult out;
  Lease lease(&impl_->pool, &out.error);
  Connection* c = lease.get();
  if (c == nullptr) co_return out;
  c->BeginStatement(false);
  if (RunQuery(*c, sql, params, false, &out) == Outcome::kNeedsWait) {
    auto work = [&] {
      c->ContinueWaiting();
      RunQuery(*c, sql, params, true, &out);
    };
    co_await OnPool(impl_->threads, work);
  }
  co_return out;
}

boost::asio::awaitable<Error> Database::QueryRow(std::string_view sql, Params params, Dests dest) {
  Error error;
  Lease lease(&impl_->pool, &error);
  Connection* c = lease.get();
  if (c == nullptr) co_return error;
  c->BeginStatement(false);
  if (RunQueryRow(*c, sql, params, dest, false, &error) == Outcome::kNeedsWait) {
    auto work = [&] {
      c->ContinueWaiting();
      RunQueryRow(*c, sql, params, dest, true, &error);
    };
    co_await OnPool(impl_->threads, work);
  }
  co_return error;
}

ExecResult Database::ExecuteBlocking(std::string_view sql, const Params& params) {
  return impl_->ExecuteNow(sql, params);
}

PoolStats Database::Stats() const { return impl_->pool.Stats(); }

Database& DB() { return *g_db; }

Error InitDB(std::string path) {
  if (g_db != nullptr) return Error{"database: InitDB has already run"};
  auto db = std::make_unique<Database>(std::move(path));
  ExecResult r = db->ExecuteBlocking(kSchema);
  if (r.error) return r.error;
  g_db = db.release();  // lives as long as the process and is never closed
  return Error{};
}

}  // namespace database

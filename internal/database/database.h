// The process-wide storage handle.
//
// InitDB() creates DB and runs the schema text once on the first pooled
// connection of ./bookmarks.db. Every later statement of a request handler goes
// through DB():
//
//   auto [err, id] = co_await database::DB().Execute(sql, {name, alias});
//   auto [err, rows] = co_await database::DB().Query(sql, {category_id});
//   while (rows.Next()) { err = rows.Scan({&b.ID, &b.URL}); ... }
//   Error err = co_await database::DB().QueryRow(sql, {id}, {&exists});
//
// Execute, Query and QueryRow never wait on the calling (event-loop) thread:
// writes, and reads that find the file locked, run on a blocking thread pool
// that waits out SQLite's busy rule; the awaiting coroutine resumes on its own
// executor. Each statement runs in its own autocommit transaction on a pooled
// connection whose prepared statements are cached by SQL text.
//
// Every failure is an Error whose text is the exact storage error text that
// handlers hand to clients. bind.h offers the lists as calls, Bind(...) and
// Into(...).
//
// Arguments are referenced, not copied: `sql`, the texts in `params` and the
// destinations must stay alive until the returned awaitable completes. Awaiting
// the call in the same expression, as above, always satisfies this.
//
// Thread-safety: a Database (and so DB()) may be used from any thread at once.
// A Rows belongs to the one coroutine that received it.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace database {

// A storage failure; empty text means success.
struct Error {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// Up to N values written as a braced list, `{a, b}`, kept inline. Built by a
// variadic constructor rather than from std::initializer_list: g++ 12 cannot
// compile an initializer_list made inside a co_await expression ("array used
// as initializer"), which is where these lists are written.
template <typename T, std::size_t N>
class ArgList {
 public:
  ArgList() = default;
  template <typename... A>
  requires(sizeof...(A) > 0 && (std::is_constructible_v<T, A&&> && ...)) ArgList(A&&... args)
      : items_{T(std::forward<A>(args))...}, size_(sizeof...(A)) {
    static_assert(sizeof...(A) <= N, "too many values in one list");
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// A statement parameter: 64-bit INTEGER or TEXT (an empty text stays TEXT).
using Param = std::variant<std::int64_t, std::string_view>;
using Params = ArgList<Param, 8>;

// Where a column is read to: int64 for INTEGER, std::string for TEXT and for
// the DATE/TIME/DATETIME/TIMESTAMP family (RFC 3339 by the time rule), bool for
// a truth value such as EXISTS.
using Dest = std::variant<std::int64_t*, std::string*, bool*>;
using Dests = ArgList<Dest, 8>;

// One stored value. `text` holds TEXT and BLOB bytes and is only borrowed.
struct Value {
  enum class Type : std::uint8_t { kNull, kInteger, kReal, kText, kBlob };
  Type type = Type::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// The rows of one query, read to their end (or to the first failed step, which
// counts as the end) before the statement was released, so there is no cursor
// left to close. Cheap to move.
class Rows {
 public:
  // Moves to the next row; false at the end.
  bool Next();
  // Reads the current row into `dest`, one destination per column in
  // statement order (see Database for the conversions).
  Error Scan(const Dests& dest) const;

  std::size_t size() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }

 private:
  friend class RowsBuilder;

  struct Column {
    std::size_t name_offset = 0;
    std::size_t name_size = 0;
    bool time = false;  // declared DATE, TIME, DATETIME or TIMESTAMP
  };
  struct Cell {
    Value::Type type = Value::Type::kNull;
    std::int64_t integer = 0;
    double real = 0;
    std::size_t offset = 0;  // TEXT and BLOB bytes in text_
    std::size_t size = 0;
  };

  std::vector<Column> columns_;
  std::vector<Cell> cells_;  // row-major
  std::string text_;         // column names and stored texts, back to back
  std::size_t cursor_ = 0;   // 1-based index of the current row; 0 before the first
};

struct ExecResult {
  Error error;
  std::int64_t last_insert_id = 0;  // 0 when the statement changed no row
};

struct QueryResult {
  Error error;
  Rows rows;
};

struct Options {
  // How long a statement keeps retrying after the file first refused it.
  std::chrono::milliseconds busy_timeout{60'000};
  // Threads that run writes and lock waits; each waiting statement holds one.
  // SQLite lets one writer in at a time, so more threads add no throughput;
  // 16 let that many statements wait out a lock on their own while idle ones
  // cost only stack address space.
  std::size_t pool_threads = 16;
};

struct PoolStats {
  std::size_t open = 0;  // connections open now, idle or in use
  std::size_t idle = 0;
};

// A pool of connections to one SQLite file. Constructing one opens nothing:
// connections are opened when a statement finds no idle one, each with
// foreign keys on and this package's busy rule; at most two idle ones stay
// open. Read-only statements of Query and QueryRow run on the calling thread
// unless the file refuses them; everything else runs on the thread pool.
//
// Statements:
// - Execute runs `sql` and yields the id of the row it inserted (0 when it
//   changed no row). Without parameters `sql` may hold several statements:
//   they run in order, each committing on its own, up to the first failure.
//   The Execute calls of one Database reach SQLite one at a time, each on its
//   own connection; waiting for that turn counts as waiting for the lock
//   (towards the busy time-out, from the start of the wait).
// - Query reads all result rows into Rows. A failed step ends the rows early
//   without an error.
// - QueryRow reads the first result row into `dest`; no row fails with
//   "sql: no rows in result set".
// Parameterised text, and any text given to Query or QueryRow, must be one
// statement (trailing white space, semicolons and comments allowed), else
// "sqlite3: multiple statements". The number of parameters must match the
// statement's, else "sql: expected N arguments, got M".
//
// Reading a column into a destination:
// - std::string: TEXT and BLOB bytes unchanged; INTEGER as decimal text; REAL
//   as shortest round-trip text (1e+06 style exponents from 1e6 or below 1e-4);
//   any value of a DATE/TIME/DATETIME/TIMESTAMP column by TimeRule.
// - int64: INTEGER; TEXT that is a whole decimal number; REAL with an integral
//   value.
// - bool: INTEGER 0 or 1.
// Anything else fails with "sql: Scan error on column index I, name "N": "
// followed by "converting K to T is unsupported", K the stored kind (NULL,
// integer, real, text, blob) and T the destination (string, int64, bool).
class Database {
 public:
  explicit Database(std::string path, Options options = {});
  // Closes the idle connections and stops the thread pool.
  // REQUIRES: no statement in progress.
  ~Database();

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  boost::asio::awaitable<ExecResult> Execute(std::string_view sql, Params params);
  boost::asio::awaitable<QueryResult> Query(std::string_view sql, Params params);
  boost::asio::awaitable<Error> QueryRow(std::string_view sql, Params params, Dests dest);

  // Execute on the calling thread, waiting there. For start-up, before any
  // event loop runs.
  ExecResult ExecuteBlocking(std::string_view sql, const Params& params = {});

  // The pool's connections now.
  PoolStats Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared handle. REQUIRES: InitDB() has succeeded.
Database& DB();

// Creates DB for ./bookmarks.db (or `path`, which may be a file: URI) and runs
// the schema text on the calling thread. On failure DB is not created and the
// error carries the storage error text. Once DB exists, a further call changes
// nothing and fails.
Error InitDB(std::string path = "./bookmarks.db");

// Turns a stored value of a DATE/TIME/DATETIME/TIMESTAMP column into RFC 3339
// text (YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM)):
// - text already in that form comes back unchanged;
// - text that is a decimal number counts as that number;
// - text in one of the forms HH:MM[:SS], YYYY-MM-DD[T| ]HH:MM[:SS] (each with
//   an optional Z or +HH:MM zone, seconds with an optional fraction) or
//   YYYY-MM-DD is that moment, UTC unless it names a zone, on 2000-01-01 when
//   it has no date;
// - an integer n in [0, 5373485) or a real in [0, 5373484.5) is a Julian day
//   (reals to the millisecond); larger or negative numbers count Unix seconds,
//   then milliseconds, microseconds or nanoseconds by their size;
// - anything else comes back as stored (numbers as Scan writes them).
std::string TimeRule(const Value& v);
// The same, written over `out` (reusing its storage).
void TimeRule(const Value& v, std::string* out);

// The storage error text for an SQLite result code and the connection's
// message (nullptr or empty when there is none).
std::string ErrorText(int extended_code, const char* message);

}  // namespace database

// The process-wide storage handle.
//
// InitDB() creates DB and runs the schema text once on the first pooled
// connection of ./bookmarks.db. Every later statement of a request handler goes
// through DB(): Execute, Query and QueryRow are awaitable and never wait on the
// calling (event-loop) thread; SQLite work that may wait (busy wait, commit
// fsync) runs on a blocking thread pool. Prepared statements are cached per
// pooled connection.
//
// Every failure is an Error whose text is the exact storage error text that
// handlers hand to clients.
//
// Thread-safety: DB() may be used from any thread at once.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace database {

// A storage failure; empty text means success.
struct Error {
  std::string text;
  explicit operator bool() const { return !text.empty(); }
};

// A statement parameter: 64-bit INTEGER or TEXT (an empty text stays TEXT).
using Param = std::variant<std::int64_t, std::string>;

// Where Scan puts a column: int64 for INTEGER, std::string for TEXT and for
// the DATE/TIME/DATETIME/TIMESTAMP family (RFC 3339 by the time rule), bool for
// a truth value such as EXISTS.
using Dest = std::variant<std::int64_t*, std::string*, bool*>;

// One stored value, kept with its column's name and declared type.
struct Value {
  enum class Type { kNull, kInteger, kReal, kText, kBlob } type = Type::kNull;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // TEXT and BLOB bytes
};

// The rows of one query, read to their end (or to the first failed step, which
// counts as the end) before the statement was released. Cheap to move.
class Rows {
 public:
  // Moves to the next row; false at the end.
  bool Next();
  // Reads the current row into `dest`, in statement column order.
  Error Scan(std::initializer_list<Dest> dest) const;

  // Filled by the implementation.
  std::vector<std::string> names;
  std::vector<std::string> decltypes;
  std::vector<Value> values;  // row-major
  std::size_t columns = 0;
  std::size_t cursor = 0;     // 1-based index of the current row; 0 before the first
};

struct ExecResult {
  Error error;
  std::int64_t last_insert_id = 0;  // 0 when the statement changed no row
};

struct QueryResult {
  Error error;
  Rows rows;
};

class Database;

// The shared handle; valid after a successful InitDB().
Database& DB();

// Creates DB for ./bookmarks.db (or `path`) and runs the schema text.
Error InitDB(std::string path = "./bookmarks.db");

class Database {
 public:
  virtual ~Database() = default;
  virtual boost::asio::awaitable<ExecResult> Execute(std::string_view sql,
                                                     std::vector<Param> params) = 0;
  virtual boost::asio::awaitable<QueryResult> Query(std::string_view sql,
                                                    std::vector<Param> params) = 0;
  virtual boost::asio::awaitable<Error> QueryRow(std::string_view sql, std::vector<Param> params,
                                                 std::vector<Dest> dest) = 0;
};

// Turns a stored value of a DATE/TIME/DATETIME/TIMESTAMP column into RFC 3339 text.
std::string TimeRule(const Value& v);

// The storage error text for an SQLite result code and the connection's message
// (nullptr or empty when there is none).
std::string ErrorText(int extended_code, const char* message);

}  // namespace database

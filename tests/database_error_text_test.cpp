/*
 * Checks ErrorText, which turns a SQLite result code and the connection's message into one text:
 * "sqlite3: " and the code's own wording, then ": " and the message only when the message adds
 * something. The table expects the message to be dropped when it is null, empty or equal to that
 * wording, and also for SQLITE_NOTADB with "not an error". Extended codes mostly fall back to the
 * wording of their low byte. Codes without wording give "unknown error".
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internal/database/database.h"

namespace database {
namespace {

// One row: the result code, the message the connection would report for it (which may be null),
// and the full text expected back.
struct Case {
  int code;
  const char* message;
  const char* want;
};

TEST(ErrorTextTest, Table) {
  // SQLITE_ABORT_ROLLBACK and SQLITE_ABORT carry the same message, yet only the plain code appends
  // it. That is because its wording "query aborted" differs from the message, while the extended
  // code's wording is the message itself.
  const Case cases[] = {
      // The connection's message follows when it adds something.
      {SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: categories.alias",
       "sqlite3: constraint failed: UNIQUE constraint failed: categories.alias"},
      {SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed",
       "sqlite3: constraint failed: FOREIGN KEY constraint failed"},
      {SQLITE_ERROR, "no such table: x", "sqlite3: SQL logic error: no such table: x"},
      {SQLITE_WARNING, "x", "sqlite3: warning message: x"},
      // ... and not when it repeats the code's own wording or says nothing.
      {SQLITE_BUSY, "database is locked", "sqlite3: database is locked"},
      {SQLITE_ERROR, "SQL logic error", "sqlite3: SQL logic error"},
      {SQLITE_CANTOPEN_ISDIR, "unable to open database file",
       "sqlite3: unable to open database file"},
      {SQLITE_NOTADB, "not an error", "sqlite3: file is not a database"},
      {SQLITE_READONLY, nullptr, "sqlite3: attempt to write a readonly database"},
      {SQLITE_FULL, "", "sqlite3: database or disk is full"},
      {SQLITE_OK, "not an error", "sqlite3: not an error"},
      // Three full codes have rows of their own; others go by the low byte.
      {SQLITE_ROW, "another row available", "sqlite3: another row available"},
      {SQLITE_DONE, "no more rows available", "sqlite3: no more rows available"},
      {SQLITE_ABORT_ROLLBACK, "abort due to ROLLBACK", "sqlite3: abort due to ROLLBACK"},
      {SQLITE_ABORT, "abort due to ROLLBACK", "sqlite3: query aborted: abort due to ROLLBACK"},
      {SQLITE_IOERR_FSYNC, "disk I/O error", "sqlite3: disk I/O error"},
      {SQLITE_BUSY_SNAPSHOT, "database is locked", "sqlite3: database is locked"},
      {SQLITE_MISUSE, nullptr, "sqlite3: bad parameter or other API misuse"},
      {SQLITE_RANGE, nullptr, "sqlite3: column index out of range"},
      // Codes without wording of their own.
      {SQLITE_INTERNAL, nullptr, "sqlite3: unknown error"},
      {SQLITE_EMPTY, "unknown error", "sqlite3: unknown error"},
      {SQLITE_FORMAT, nullptr, "sqlite3: unknown error"},
      {SQLITE_NOLFS, "large file support is disabled",
       "sqlite3: unknown error: large file support is disabled"},
      {29, nullptr, "sqlite3: unknown error"},
      {255, nullptr, "sqlite3: unknown error"},
  };
  for (const Case& c : cases) {
    // The code goes into the failure output because several rows share a message, and the code
    // tells them apart.
    EXPECT_EQ(ErrorText(c.code, c.message), c.want) << "code " << c.code;
  }
}

}  // namespace
}  // namespace database

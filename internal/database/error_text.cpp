// Storage error texts: a fixed wording per result code, followed by the
// connection's own message when that adds something.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/database/database.h"

namespace database {

namespace {

// Indexed by primary result code; empty entries have no wording of their own.
constexpr std::array<std::string_view, 29> kPrimaryText = {
    "sqlite3: not an error",                          // 0
    "sqlite3: SQL logic error",                       // 1
    "",                                               // 2
    "sqlite3: access permission denied",              // 3
    "sqlite3: query aborted",                         // 4
    "sqlite3: database is locked",                    // 5
    "sqlite3: database table is locked",              // 6
    "sqlite3: out of memory",                         // 7
    "sqlite3: attempt to write a readonly database",  // 8
    "sqlite3: interrupted",                           // 9
    "sqlite3: disk I/O error",                        // 10
    "sqlite3: database disk image is malformed",      // 11
    "sqlite3: unknown operation",                     // 12
    "sqlite3: database or disk is full",              // 13
    "sqlite3: unable to open database file",          // 14
    "sqlite3: locking protocol",                      // 15
    "",                                               // 16
    "sqlite3: database schema has changed",           // 17
    "sqlite3: string or blob too big",                // 18
    "sqlite3: constraint failed",                     // 19
    "sqlite3: datatype mismatch",                     // 20
    "sqlite3: bad parameter or other API misuse",     // 21
    "",                                               // 22
    "sqlite3: authorization denied",                  // 23
    "",                                               // 24
    "sqlite3: column index out of range",             // 25
    "sqlite3: file is not a database",                // 26
    "sqlite3: notification message",                  // 27
    "sqlite3: warning message",                       // 28
};

// Used when the primary code is past the end of the table or its entry is empty, as for 2, 16, 22
// and 24.
constexpr std::string_view kUnknown = "sqlite3: unknown error";
// Its length is cut from a wording before that wording is compared with the connection's message.
constexpr std::string_view kPrefix = "sqlite3: ";

// Three whole codes are checked first; any other code is looked up by its low byte.
std::string_view CodeText(int code) {
  // These three full codes read differently from their primary code.
  switch (code) {
    case 100:
      return "sqlite3: another row available";
    case 101:
      return "sqlite3: no more rows available";
    case 516:
      return "sqlite3: abort due to ROLLBACK";
  }
  // The low byte is the primary code, so 2067 (8 * 256 + 19) reads as 19, "constraint failed". The
  // unsigned cast keeps a negative code's index in 0..255.
  const unsigned primary = static_cast<unsigned>(code) & 0xffu;
  if (primary >= kPrimaryText.size() || kPrimaryText[primary].empty()) return kUnknown;
  return kPrimaryText[primary];
}

}  // namespace

// Gives the wording, then ": " and the message unless the message is null, empty, "not an error"
// or the wording without its prefix. Code 5 with "database is locked" stays "sqlite3: database is
// locked"; code 1 with "no such table: t" becomes "sqlite3: SQL logic error: no such table: t".
std::string ErrorText(int extended_code, const char* message) {
  const std::string_view base = CodeText(extended_code);
  std::string text(base);
  if (message == nullptr || *message == '\0') return text;
  const std::string_view msg(message, std::strlen(message));
  // For kUnknown the text compared is "unknown error".
  if (msg == "not an error" || msg == base.substr(kPrefix.size())) return text;
  text.append(": ").append(msg);
  return text;
}

}  // namespace database

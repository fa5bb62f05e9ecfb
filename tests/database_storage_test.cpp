// Statements against real database files in a temporary folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/database/database.h"

namespace database {
namespace {

namespace fs = std::filesystem;

// The created_at default stores SQLite's "YYYY-MM-DD HH:MM:SS" text, which ReadsBookmarkRows
// expects to read back in RFC 3339 form. The cascade is what ForeignKeyAndCascade checks.
constexpr const char* kSchema =
    "\n\tCREATE TABLE IF NOT EXISTS categories (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,"
    "\n\t\tname TEXT NOT NULL,\n\t\talias TEXT NOT NULL UNIQUE\n\t);\n\tCREATE TABLE IF NOT "
    "EXISTS bookmarks (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tcategory_id INTEGER,"
    "\n\t\turl TEXT NOT NULL,\n\t\ttitle TEXT,\n\t\timage TEXT,\n\t\tcreated_at DATETIME "
    "DEFAULT CURRENT_TIMESTAMP,\n\t\tFOREIGN KEY(category_id) REFERENCES categories(id) ON "
    "DELETE CASCADE\n\t);";

constexpr const char* kInsertCategory = "INSERT INTO categories (name, alias) VALUES (?, ?)";
constexpr const char* kInsertBookmark =
    "INSERT INTO bookmarks (category_id, url, title, image) VALUES (?, ?, ?, ?)";
// Newest first, so ReadsBookmarkRows can backdate one row and then expect the other row to come
// first.
constexpr const char* kListBookmarks =
    "SELECT id, category_id, url, title, image, created_at FROM bookmarks WHERE category_id = ? "
    "ORDER BY created_at DESC";

// Runs one awaitable to its end on a fresh event loop.
template <typename T>
T Await(boost::asio::awaitable<T> op) {
  // Each call gets its own io_context, so run() returns as soon as the one coroutine has finished.
  boost::asio::io_context io;
  // An optional, so T needs no default constructor; it is filled only by the completion handler.
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    // An exception thrown inside the coroutine is rethrown out of io.run(), and so out of the test
    // body, instead of being lost.
    if (e) std::rethrow_exception(e);
    result = std::move(value);
  });
  io.run();
  // Valid because run() only returns after the handler has stored the value.
  return std::move(*result);
}

// A fresh folder per test, so database files never collide between tests; its destructor deletes
// everything the test wrote.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dbtest-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is handed the writable buffer of tmpl.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Only builds the path; the file itself is created by whoever opens it.
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A plain query through a separate handle, to look at the file directly.
std::string Peek(const std::string& path, const char* sql) {
  // Reads through a handle of its own rather than the pool, so the result shows what was committed
  // to the file.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  std::string out;
  // If prepare fails, the loop never runs and the result is empty.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    // The first column of each row is appended with a "|" after it, and NULL prints as "NULL". For
    // example, rows a and b give "a|b|".
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      out += "|";
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// InitDB sets up the process-wide database. Failures come back as sqlite3 texts, and a second call
// is refused.
TEST(InitDBTest, CreatesTablesAndReportsUnusableFiles) {
  TempDir dir;
  // The folder "missing" does not exist, so SQLite cannot create the file there.
  EXPECT_EQ(InitDB(dir.File("missing/bookmarks.db")).text, "sqlite3: unable to open database file");
  const std::string junk = dir.File("junk.db");
  std::ofstream(junk) << "this file holds no database, only some text that is long enough";
  EXPECT_EQ(InitDB(junk).text, "sqlite3: file is not a database");

  const std::string path = dir.File("bookmarks.db");
  // Success means the Error tests false.
  ASSERT_FALSE(InitDB(path));
  EXPECT_EQ(Peek(path,
                 "SELECT sql FROM sqlite_master WHERE name IN ('categories', 'bookmarks') "
                 "ORDER BY rowid"),
            "CREATE TABLE categories (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tname TEXT "
            "NOT NULL,\n\t\talias TEXT NOT NULL UNIQUE\n\t)|"
            "CREATE TABLE bookmarks (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tcategory_id "
            "INTEGER,\n\t\turl TEXT NOT NULL,\n\t\ttitle TEXT,\n\t\timage TEXT,\n\t\tcreated_at "
            "DATETIME DEFAULT CURRENT_TIMESTAMP,\n\t\tFOREIGN KEY(category_id) REFERENCES "
            "categories(id) ON DELETE CASCADE\n\t)|");
  // DB() is the database InitDB set up, holding one idle connection once init has finished.
  EXPECT_EQ(DB().Stats().idle, 1u);
  EXPECT_EQ(Await(DB().Execute(kInsertCategory, {"n", "a"})).last_insert_id, 1);
  // The refusal is the database layer's own text, not a sqlite3 one.
  EXPECT_EQ(InitDB(path).text, "database: InitDB has already run");
}

// InitDB succeeds once per process, so this runs in a child of its own.
TEST(InitDBTest, LeavesExistingTablesAlone) {
  // The threadsafe style re-executes the test binary for the child, so the child starts in a
  // process where InitDB has not yet run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code. The expected string shows that InitDB succeeded, that
  // the older categories table with its foreign columns and row 7 survived, and that bookmarks and
  // sqlite_sequence were added beside it.
  EXPECT_EXIT(
      {
        TempDir dir;
        const std::string path = dir.File("bookmarks.db");
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "CREATE TABLE categories (id INTEGER PRIMARY KEY, label TEXT);"
                     "INSERT INTO categories VALUES (7, 'kept');",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
        const Error e = InitDB(path);
        const std::string seen =
            e.text + "/" + Peek(path, "SELECT id || label FROM categories") + "/" +
            Peek(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
        std::fprintf(stderr, "%s\n", seen.c_str());
        std::exit(seen == "/7kept|/categories|bookmarks|sqlite_sequence|" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Each test gets its own folder, file and Database, with the schema applied before the body runs.
class StorageTest : public testing::Test {
 protected:
  // Members initialize in declaration order: dir_ must exist before path_ is built from it, and
  // db_ opens path_. In reverse, db_ closes before the folder is removed.
  StorageTest() : path_(dir_.File("bookmarks.db")), db_(path_) {
    EXPECT_FALSE(db_.ExecuteBlocking(kSchema).error);
  }

  // Records a failure but still returns, giving the id of the inserted row.
  std::int64_t Insert(std::string_view name, std::string_view alias) {
    ExecResult r = Await(db_.Execute(kInsertCategory, {name, alias}));
    EXPECT_FALSE(r.error) << r.error.text;
    return r.last_insert_id;
  }
  Error Exec(std::string_view sql, Params params = {}) {
    return Await(db_.Execute(sql, std::move(params))).error;
  }

  TempDir dir_;
  std::string path_;
  Database db_;
};

// AUTOINCREMENT keeps the highest id in sqlite_sequence, so after id 2 is deleted the next insert
// gets 3, not 2.
TEST_F(StorageTest, IdsGrowAndAreNeverReused) {
  EXPECT_EQ(Insert("a", "a"), 1);
  EXPECT_EQ(Insert("b", "b"), 2);
  // The id is bound as the text "2"; the column's integer affinity still lets it match row 2.
  EXPECT_FALSE(Exec("DELETE FROM categories WHERE id = ?", {"2"}));
  EXPECT_EQ(Insert("c", "c"), 3);
  EXPECT_EQ(Peek(path_, "SELECT name || seq FROM sqlite_sequence"), "categories3|");
  // A statement that changes no row reports no id.
  EXPECT_EQ(
      Await(db_.Execute("UPDATE categories SET name = ? WHERE id = ?", {"x", 99})).last_insert_id,
      0);
}

// Checks that empty texts are stored as TEXT, that the UNIQUE alias is case-sensitive, and that a
// failed insert costs no id.
TEST_F(StorageTest, TextsAndAliases) {
  Insert("", "");  // empty texts are stored, as TEXT
  EXPECT_EQ(Peek(path_, "SELECT typeof(name) || typeof(alias) FROM categories"), "texttext|");
  Insert("Work", "work");
  Insert("Work", "Work");  // aliases compare by bytes
  EXPECT_EQ(Await(db_.Execute(kInsertCategory, {"again", "work"})).error.text,
            "sqlite3: constraint failed: UNIQUE constraint failed: categories.alias");
  // The failure left the connection usable and stored nothing.
  EXPECT_EQ(Insert("next", "next"), 4);
  // The constraint failure did not make the pool open a second connection.
  EXPECT_EQ(db_.Stats().open, 1u);

  QueryResult q = Await(db_.Query("SELECT id, name, alias FROM categories", {}));
  ASSERT_FALSE(q.error);
  std::string seen;
  std::int64_t id = 0;
  std::string name, alias;
  while (q.rows.Next()) {
    ASSERT_FALSE(q.rows.Scan({&id, &name, &alias}));
    seen += std::to_string(id) + name + "/" + alias + ";";
  }
  EXPECT_EQ(seen, "1/;2Work/work;3Work/Work;4next/next;");
}

// Foreign keys are enforced on the pool's connections: a NULL category passes, an unknown one
// fails, and deleting a category removes its bookmarks.
TEST_F(StorageTest, ForeignKeyAndCascade) {
  const std::int64_t cat = Insert("c", "c");
  const std::int64_t other = Insert("o", "o");
  EXPECT_FALSE(Exec(kInsertBookmark, {cat, "u1", "t", "i"}));
  EXPECT_FALSE(Exec(kInsertBookmark, {cat, "u2", "t", "i"}));
  EXPECT_FALSE(Exec(kInsertBookmark, {other, "u3", "t", "i"}));
  EXPECT_FALSE(Exec("INSERT INTO bookmarks (url) VALUES (?)", {"no category"}));
  EXPECT_EQ(Exec(kInsertBookmark, {99, "u", "t", "i"}).text,
            "sqlite3: constraint failed: FOREIGN KEY constraint failed");

  EXPECT_FALSE(Exec("DELETE FROM categories WHERE id = ?", {std::to_string(cat)}));
  // Only u3 (other category) and the uncategorised row remain once cat's two bookmarks cascade
  // away.
  EXPECT_EQ(Peek(path_, "SELECT url FROM bookmarks ORDER BY id"), "u3|no category|");
}

// Checks that rows are read into int64 and string, that created_at comes back in RFC 3339 form,
// and that an exhausted or NULL-bearing row fails Scan with a descriptive text.
TEST_F(StorageTest, ReadsBookmarkRows) {
  const std::int64_t cat = Insert("c", "c");
  EXPECT_FALSE(Exec(kInsertBookmark, {cat, "https://a.example/", "A", ""}));
  EXPECT_FALSE(Exec(kInsertBookmark, {cat, "https://b.example/", "B", "img"}));
  EXPECT_FALSE(Exec("UPDATE bookmarks SET created_at = ? WHERE url = ?",
                    {"2025-03-01 12:34:56", "https://a.example/"}));

  QueryResult q = Await(db_.Query(kListBookmarks, {std::to_string(cat)}));
  ASSERT_FALSE(q.error);
  std::int64_t id = 0, category = 0;
  std::string url, title, image, created;
  // b was inserted after a, and a has been backdated, so b (id 2) leads.
  ASSERT_TRUE(q.rows.Next());
  ASSERT_FALSE(q.rows.Scan({&id, &category, &url, &title, &image, &created}));
  EXPECT_EQ(id, 2);
  EXPECT_THAT(created,
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  ASSERT_TRUE(q.rows.Next());
  ASSERT_FALSE(q.rows.Scan({&id, &category, &url, &title, &image, &created}));
  EXPECT_EQ(
      std::to_string(id) + std::to_string(category) + url + title + "[" + image + "]" + created,
      "11https://a.example/A[]2025-03-01T12:34:56Z");
  EXPECT_FALSE(q.rows.Next());
  // Once Next has returned false, the rows are closed and further Scans fail.
  EXPECT_EQ(q.rows.Scan({&id}).text, "sql: Rows are closed");

  // A NULL read into text names the column.
  EXPECT_FALSE(Exec("UPDATE bookmarks SET title = NULL WHERE id = ?", {1}));
  q = Await(db_.Query(kListBookmarks, {std::to_string(cat)}));
  ASSERT_TRUE(q.rows.Next());
  // The second row is a (id 1), whose title is now NULL. Column index 3 in the expected text
  // counts from zero.
  ASSERT_TRUE(q.rows.Next());
  EXPECT_EQ(q.rows.Scan({&id, &category, &url, &title, &image, &created}).text,
            "sql: Scan error on column index 3, name \"title\": converting NULL to string is "
            "unsupported");
}

// QueryRow scans a single row. EXISTS yields the integer 1 or 0, which reads into bool, and an
// empty result is an error.
TEST_F(StorageTest, QueryRow) {
  const std::int64_t cat = Insert("c", "c");
  const char* exists = "SELECT EXISTS(SELECT 1 FROM categories WHERE id = ?)";
  bool found = false;
  EXPECT_FALSE(Await(db_.QueryRow(exists, {cat}, {&found})));
  EXPECT_TRUE(found);
  EXPECT_FALSE(Await(db_.QueryRow(exists, {cat + 1}, {&found})));
  EXPECT_FALSE(found);
  std::string name;
  EXPECT_EQ(Await(db_.QueryRow("SELECT name FROM categories WHERE id = ?", {9}, {&name})).text,
            "sql: no rows in result set");
}

// Into text, a real prints as 1.5 and 1e6 as "1e+06", blob bytes come through as they are, and
// integers print as digits. Into int64, the text '-42' and the whole real 3.0 convert.
TEST_F(StorageTest, Conversions) {
  std::string real, big, blob, integer, text;
  ASSERT_FALSE(Await(db_.QueryRow("SELECT 1.5, 1e6, x'6869', 7, 'abc'", {},
                                  {&real, &big, &blob, &integer, &text})));
  EXPECT_EQ(real + " " + big + " " + blob + " " + integer + " " + text, "1.5 1e+06 hi 7 abc");

  std::int64_t n = 0;
  ASSERT_FALSE(Await(db_.QueryRow("SELECT '-42'", {}, {&n})));
  EXPECT_EQ(n, -42);
  ASSERT_FALSE(Await(db_.QueryRow("SELECT 3.0", {}, {&n})));
  EXPECT_EQ(n, 3);

  bool b = false;
  // Each failing conversion names column 0 through its alias "v". Note that integer 2 is refused
  // for bool, unlike the 0 and 1 that QueryRow read above.
  const struct {
    const char* sql;
    Dest dest;
    const char* want;
  } failures[] = {
      {"SELECT 'x' AS v", &n, "converting text to int64 is unsupported"},
      {"SELECT 2.5 AS v", &n, "converting real to int64 is unsupported"},
      {"SELECT NULL AS v", &n, "converting NULL to int64 is unsupported"},
      {"SELECT 2 AS v", &b, "converting integer to bool is unsupported"},
      {"SELECT NULL AS v", &b, "converting NULL to bool is unsupported"},
  };
  for (const auto& f : failures) {
    EXPECT_EQ(Await(db_.QueryRow(f.sql, {}, {f.dest})).text,
              std::string("sql: Scan error on column index 0, name \"v\": ") + f.want);
  }
  // The destination count must match the column count.
  EXPECT_EQ(Await(db_.QueryRow("SELECT 1, 2", {}, {&n})).text,
            "sql: expected 2 destination arguments in Scan, not 1");
}

// Query and Execute take exactly one statement. A wrong number of arguments, or an unknown table,
// fails before any row is read.
TEST_F(StorageTest, StatementFailures) {
  const struct {
    const char* sql;
    Params params;
    const char* want;
  } cases[] = {
      {"SELECT id FROM categories WHERE id = ?; SELECT 1", {1}, "sqlite3: multiple statements"},
      {"SELECT 1; SELECT 2", {}, "sqlite3: multiple statements"},
      {"SELECT * FROM missing WHERE id = ?",
       {1},
       "sqlite3: SQL logic error: no such table: missing"},
      {"SELECT id FROM categories WHERE id = ?", {}, "sql: expected 1 arguments, got 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Await(db_.Query(c.sql, c.params)).error.text, c.want) << c.sql;
  }
  EXPECT_EQ(
      Exec("INSERT INTO categories (name, alias) VALUES (?, ?); DELETE FROM categories", {"a", "b"})
          .text,
      "sqlite3: multiple statements");
  // White space, semicolons and comments may follow the one statement.
  EXPECT_FALSE(
      Exec("INSERT INTO categories (name, alias) VALUES (?, ?);; -- done\n /* end */", {"a", "b"}));
  // Only the trailing-comment insert stored a row, so the rejected multi-statement insert ran none
  // of its parts.
  EXPECT_EQ(Peek(path_, "SELECT count(*) FROM categories"), "1|");
}

// Without parameters, Execute runs a script statement by statement. It stops at the first failure,
// and the statements before it stay stored.
TEST_F(StorageTest, ScriptStopsAtFirstFailure) {
  EXPECT_EQ(Exec("INSERT INTO categories (name, alias) VALUES ('a', 'a');"
                 "INSERT INTO categories (name, alias) VALUES ('b', 'b');"
                 "INSERT INTO categories (name, alias) VALUES ('c', 'a');"
                 "INSERT INTO categories (name, alias) VALUES ('d', 'd');")
                .text,
            "sqlite3: constraint failed: UNIQUE constraint failed: categories.alias");
  EXPECT_EQ(Peek(path_, "SELECT name FROM categories ORDER BY id"), "a|b|");
}

TEST_F(StorageTest, ReadOnlyFileRefusesWrites) {
  Insert("n", "a");
  // An SQLite URI filename: mode=ro opens the same file read-only, and the test expects the
  // Database to honour it.
  Database ro("file:" + path_ + "?mode=ro");
  EXPECT_EQ(Await(ro.Execute(kInsertCategory, {"n", "b"})).error.text,
            "sqlite3: attempt to write a readonly database");
  std::string name;
  EXPECT_FALSE(Await(ro.QueryRow("SELECT name FROM categories", {}, {&name})));
  EXPECT_EQ(name, "n");
}

TEST_F(StorageTest, TemporariesOfTheAwaitingExpressionSuffice) {
  // Arguments are referenced; temporaries made where the call is awaited live
  // until it completes, also across the hop to the pool.
  Insert("n", "a");
  // Forty characters, longer than the usual in-object string buffer, so this lives on the heap and
  // a reference that outlived it would show.
  const std::string long_name(40, 'x');
  auto op = [&]() -> boost::asio::awaitable<Error> {
    const std::string where = " WHERE id = ?";
    co_return (co_await db_.Execute(std::string("UPDATE categories SET name = ?") + where,
                                    {std::string(long_name), std::to_string(1)}))
        .error;
  };
  // Runs the coroutine on its own event loop, then reads the file directly to confirm the long
  // name was stored.
  EXPECT_FALSE(Await(op()));
  EXPECT_EQ(Peek(path_, "SELECT name FROM categories"), long_name + "|");
}

}  // namespace
}  // namespace database

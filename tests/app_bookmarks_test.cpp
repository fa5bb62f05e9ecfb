// The bookmark routes over HTTP, with a real database file and page servers on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/support/app_server.h"
#include "tests/support/page_server.h"

namespace {

using testing_support::AppServer;
using testing_support::PageServer;
using testing_support::RawSql;
using testing_support::Reply;

// Each test gets a fresh app server with its own database and a fresh page server; the tests
// assume the category made in SetUp gets id 1.
class BookmarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT here stops the test before any bookmark call when the category cannot be made.
    ASSERT_EQ(app_.Json("POST", "/api/categories", R"({"name":"c","alias":"c"})").status, 200);
  }
  Reply Create(const std::string& json) { return app_.Json("POST", "/api/bookmarks", json); }
  // Only the body is returned, the status is ignored; a query such as "?sort=title" is appended to
  // the path as given.
  std::string List(const std::string& query = "") {
    return app_.Send("GET", "/api/categories/1/bookmarks" + query).body;
  }

  AppServer app_;
  PageServer pages_;
};

TEST_F(BookmarksTest, CreateTakesTitleAndFirstImageFromThePage) {
  pages_.Page("/og", R"(<title>Plain</title><meta property="og:title" content="From &amp; OG">)"
                     R"(<meta property="og:image" content="/rel.png"><meta property="og:image" content="b.png">)");
  const std::string url = pages_.Url("/og");
  Reply r = Create(R"({"category_id":1,"url":")" + url +
                   R"(","title":"sent","image":"sent.png","id":50,"created_at":"yesterday"})");
  EXPECT_EQ(r.status, 200);
  // The sent id 50 is ignored (the stored id 1 is returned), while the sent created_at text is
  // echoed back.
  EXPECT_EQ(r.body, R"({"id":1,"category_id":1,"url":")" + url +
                        R"(","title":"From \u0026 OG","image":"/rel.png","created_at":"yesterday"})");

  // The list shows the stored insertion time instead of the text sent.
  const std::string listed = List();
  // The stored time is listed as UTC, e.g. "2025-03-02T12:00:00Z".
  EXPECT_TRUE(std::regex_match(
      listed, std::regex(R"(\[\{"id":1,"category_id":1,"url":"[^"]+","title":"From \\u0026 OG",)"
                         R"("image":"/rel.png","created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\])")))
      << listed;
}

TEST_F(BookmarksTest, FetchOutcomesDecideTitleAndImage) {
  pages_.Page("/notitle", "<p>no title here</p>");
  pages_.Page("/text", "<title>T</title>", "text/plain");
  pages_.Page("/missing", "<title>Gone</title>", "text/html", 404);
  struct Case {
    std::string url;
    std::string expect_tail;
  } cases[] = {
      // HTML without any title: the sent title is lost, the sent image kept.
      {pages_.Url("/notitle"), R"(","image":"i","created_at":""})"},
      // Not HTML: the fetch fails and the values sent stay.
      {pages_.Url("/text"), R"(","title":"t","image":"i","created_at":""})"},
      // An error status is still a page.
      {pages_.Url("/missing"), R"(","title":"Gone","image":"i","created_at":""})"},
      {"ftp://127.0.0.1/x", R"(","title":"t","image":"i","created_at":""})"},
      {"", R"(","title":"t","image":"i","created_at":""})"},
  };
  // SCOPED_TRACE tags any failure in this loop with the URL of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Reply r = Create(R"({"category_id":1,"url":")" + c.url + R"(","title":"t","image":"i"})");
    EXPECT_EQ(r.status, 200);
    // Only the tail after the URL is compared, since each case stores a new row with a higher id.
    EXPECT_TRUE(r.body.ends_with(c.url + c.expect_tail)) << r.body;
  }
}

TEST_F(BookmarksTest, MissingCategoryIsRefusedBeforeAnyFetch) {
  pages_.Page("/p", "<title>P</title>");
  for (std::string body : {R"({"url":"URL"})", R"({"category_id":42,"url":"URL"})"}) {
    // The placeholder "URL" (3 characters) is swapped for the page server's address.
    body.replace(body.find("URL"), 3, pages_.Url("/p"));
    Reply r = Create(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Category not found"})");
  }
  // Zero page requests shows that the category check runs before any fetch.
  EXPECT_EQ(pages_.requests(), 0);
  // An empty body, cut-off JSON and a category_id sent as text all give the same reply.
  for (std::string bad : {"", "{", R"({"category_id":"1"})"}) {
    EXPECT_EQ(Create(bad).body, R"({"error":"Invalid input"})");
  }
  // Valid JSON is still refused when Content-Type is not JSON.
  EXPECT_EQ(app_.Send("POST", "/api/bookmarks", R"({"category_id":1})", "Content-Type: text/plain\r\n").body,
            R"({"error":"Invalid input"})");
}

TEST_F(BookmarksTest, ListsByDateOrTitle) {
  RawSql(
      "INSERT INTO bookmarks (category_id, url, title, image, created_at) VALUES"
      " (1, 'u1', 'beta', '', '2025-03-01 12:00:00'),"
      " (1, 'u2', 'Zeta', 'z.png', '2025-03-03 12:00:00'),"
      " (1, 'u3', '', '', '2025-03-02 12:00:00'),"
      " (1, 'u4', 'alpha', '', '2025-03-04 12:00:00');");
  const auto urls = [](const std::string& body) {
    std::string out;
    std::regex re(R"re("url":"(u\d)")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
      out += (*it)[1].str() + " ";
    }
    return out;
  };
  // Newest first by created_at: u4 (03-04), u2 (03-03), u3 (03-02), u1 (03-01).
  EXPECT_EQ(urls(List()), "u4 u2 u3 u1 ");
  // An empty sort value orders like no sort at all.
  EXPECT_EQ(urls(List("?sort=")), "u4 u2 u3 u1 ");
  // Byte order of titles: "" before "Zeta" before "alpha" before "beta", so upper case comes
  // before lower case.
  EXPECT_EQ(urls(List("?sort=title")), "u3 u2 u4 u1 ");
  // Empty title and image are left out of the JSON, and the stored "2025-03-02 12:00:00" is listed
  // as "2025-03-02T12:00:00Z".
  EXPECT_NE(List().find(R"({"id":3,"category_id":1,"url":"u3","created_at":"2025-03-02T12:00:00Z"})"),
            std::string::npos);

  // Sort values are case-sensitive.
  EXPECT_EQ(List("?sort=Title"), R"({"error":"Invalid sort parameter. Use 'date' or 'title'"})");
  // A missing category is reported even when the sort value is also bad.
  EXPECT_EQ(app_.Send("GET", "/api/categories/9/bookmarks?sort=bad").body,
            R"({"error":"Category not found"})");
  EXPECT_EQ(app_.Send("GET", "/api/categories/abc/bookmarks").body, R"({"error":"Category not found"})");
  ASSERT_EQ(app_.Json("POST", "/api/categories", R"({"name":"e","alias":"e"})").status, 200);
  // An existing category with no bookmarks gives "[]".
  EXPECT_EQ(app_.Send("GET", "/api/categories/2/bookmarks").body, "[]");
}

TEST_F(BookmarksTest, NullTitleIsAReadError) {
  RawSql("INSERT INTO bookmarks (category_id, url, title, image) VALUES (1, 'u', NULL, '');");
  Reply r = app_.Send("GET", "/api/categories/1/bookmarks");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"error":"sql: Scan error on column index 3, name \"title\": converting NULL to string is unsupported"})");
}

// Deleting answers 204 whether the row exists, was already deleted, or has a non-numeric id.
TEST_F(BookmarksTest, DeleteAnswers204Always) {
  RawSql("INSERT INTO bookmarks (category_id, url, title, image) VALUES (1, 'u', '', '');");
  for (std::string id : {"1", "1", "999", "abc"}) {
    EXPECT_EQ(app_.Send("DELETE", "/api/bookmarks/" + id).status, 204);
  }
  EXPECT_EQ(List(), "[]");
}

TEST_F(BookmarksTest, CategoryDeletedDuringTheFetchFailsTheInsert) {
  pages_.Page("/slow", "<title>S</title>", "text/html", 200, /*delay_ms=*/1500);
  Reply r;
  std::thread create([&] {
    r = Create(R"({"category_id":1,"url":")" + pages_.Url("/slow") + R"("})");
  });
  while (pages_.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app_.Send("DELETE", "/api/categories/1").status, 204);
  create.join();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"sqlite3: constraint failed: FOREIGN KEY constraint failed"})");
}

}  // namespace

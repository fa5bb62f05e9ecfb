// The category routes over HTTP, against a real database file.
#include <gtest/gtest.h>

#include "tests/support/app_server.h"

namespace {

using testing_support::AppServer;
using testing_support::RawSql;
using testing_support::Reply;

// The fixture builds a new AppServer for each test, so every test below expects its first category
// to get id 1.
class CategoriesTest : public ::testing::Test {
 protected:
  AppServer app_;
};

TEST_F(CategoriesTest, CreateListUpdateDelete) {
  // An empty table is listed as the JSON array [] and not as null.
  EXPECT_EQ(app_.Send("GET", "/api/categories").body, "[]");

  Reply created = app_.Json("POST", "/api/categories", R"({"name":"Work <&>","alias":"work"})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.Get("Content-Type"), "application/json");
  // A category is echoed with bookmarks as null when the request sent none.
  EXPECT_EQ(created.body, R"({"id":1,"name":"Work \u003c\u0026\u003e","alias":"work","bookmarks":null})");

  // Aliases are unique byte for byte: another letter case is another alias.
  Reply dup = app_.Json("POST", "/api/categories", R"({"name":"x","alias":"work"})");
  // A broken UNIQUE constraint reaches the client as a 500, and the database driver's message is
  // passed on verbatim as the error text.
  EXPECT_EQ(dup.status, 500);
  EXPECT_EQ(dup.body,
            R"({"error":"sqlite3: constraint failed: UNIQUE constraint failed: categories.alias"})");
  // The failed duplicate did not use up an id: this row gets id 2, as the listing below expects.
  EXPECT_EQ(app_.Json("POST", "/api/categories", R"({"name":"x","alias":"Work"})").status, 200);

  // The listing gives the rows in id order, with the same JSON shape as the create reply.
  EXPECT_EQ(app_.Send("GET", "/api/categories").body,
            R"([{"id":1,"name":"Work \u003c\u0026\u003e","alias":"work","bookmarks":null},)"
            R"({"id":2,"name":"x","alias":"Work","bookmarks":null}])");

  // PUT with a zero-padded id updates that id; a missing alias empties it.
  Reply updated = app_.Json("PUT", "/api/categories/002", R"({"name":"Home"})");
  // The reply carries the numeric id 2 and not the path text "002"; the name is replaced and the
  // alias becomes empty, not kept.
  EXPECT_EQ(updated.body, R"({"id":2,"name":"Home","alias":"","bookmarks":null})");

  // DELETE answers 204 with no body.
  EXPECT_EQ(app_.Send("DELETE", "/api/categories/1").status, 204);
  EXPECT_EQ(app_.Send("GET", "/api/categories").body,
            R"([{"id":2,"name":"Home","alias":"","bookmarks":null}])");

  // Ids of deleted rows are never handed out again.
  EXPECT_EQ(app_.Json("POST", "/api/categories", R"({"name":"n","alias":"n"})").body,
            R"({"id":3,"name":"n","alias":"n","bookmarks":null})");
}

// The cases all POST to the same table in order, so only the accepted ones take ids: "a", "c",
// "d", "F f" and "H" get 1 to 5.
TEST_F(CategoriesTest, BodyRules) {
  // Each case shows a body rule. A numeric id in the body is ignored (99 still gives 1) but a
  // string id is refused. JSON keys match in any letter case and unknown keys are dropped. Form
  // bodies decode + and %21, accept an empty id and refuse ID=x. In XML a later lowercase <name>
  // does not replace H. Truncated JSON or XML, an empty body and a missing or text/plain content
  // type are all refused with 400.
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"application/json", R"({"id":99,"name":"a","alias":"a"})", 200,
       R"({"id":1,"name":"a","alias":"a","bookmarks":null})"},
      {"application/json", R"({"id":"5","name":"b","alias":"b"})", 400, R"({"error":"Invalid input"})"},
      {"application/json", R"({"NAME":"c","Alias":"c","extra":[1]})", 200,
       R"({"id":2,"name":"c","alias":"c","bookmarks":null})"},
      {"application/json", R"({"name":"d","alias":"d","bookmarks":[{"url":"u","title":"t","id":4}]})",
       200,
       R"({"id":3,"name":"d","alias":"d","bookmarks":[{"id":4,"category_id":0,"url":"u","title":"t","created_at":""}]})"},
      {"application/json", "{", 400, R"({"error":"Invalid input"})"},
      {"application/json", "", 400, R"({"error":"Invalid input"})"},
      {"text/plain", R"({"name":"e","alias":"e"})", 400, R"({"error":"Invalid input"})"},
      {"", R"({"name":"e","alias":"e"})", 400, R"({"error":"Invalid input"})"},
      {"application/x-www-form-urlencoded", "name=F+f&alias=f%21&id=", 200,
       R"({"id":4,"name":"F f","alias":"f!","bookmarks":null})"},
      {"application/x-www-form-urlencoded", "name=g&alias=g&ID=x", 400, R"({"error":"Invalid input"})"},
      {"application/xml", "<Category><Name>H</Name><Alias>h</Alias><name>no</name></Category>", 200,
       R"({"id":5,"name":"H","alias":"h","bookmarks":null})"},
      {"application/xml", "<Category><Name>H</Name>", 400, R"({"error":"Invalid input"})"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the row's content type and body, so the failing case can be found.
    SCOPED_TRACE(c.content_type + " " + c.body);
    // An empty content_type leaves out the Content-Type header completely instead of sending an
    // empty one.
    const std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
    Reply r = app_.Send("POST", "/api/categories", c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The bookmarks sent with a category are echoed, never stored.
  EXPECT_NE(app_.Send("GET", "/api/categories").body.find(R"("alias":"d","bookmarks":null)"),
            std::string::npos);
}

// Path ids must parse as whole integers: "abc", "1.0" and a value too large for the integer type
// get 400, while "+1" is accepted. An id that names no row still gets 200 and an echo of that id.
TEST_F(CategoriesTest, UpdateAndDeleteIdRules) {
  // ASSERT, because the cases below need row 1 to exist.
  ASSERT_EQ(app_.Json("POST", "/api/categories", R"({"name":"a","alias":"a"})").status, 200);
  struct Case {
    std::string target;
    int status;
    std::string reply;
  } cases[] = {
      {"/api/categories/abc", 400, R"({"error":"Invalid ID"})"},
      {"/api/categories/1.0", 400, R"({"error":"Invalid ID"})"},
      {"/api/categories/99999999999999999999", 400, R"({"error":"Invalid ID"})"},
      {"/api/categories/+1", 200, R"({"id":1,"name":"z","alias":"z","bookmarks":null})"},
      {"/api/categories/77", 200, R"({"id":77,"name":"z","alias":"z","bookmarks":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Every case sends the same body, so only the path changes the outcome.
    Reply r = app_.Json("PUT", c.target, R"({"name":"z","alias":"z"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // "Invalid ID" comes before the body is looked at.
  EXPECT_EQ(app_.Send("PUT", "/api/categories/abc", "{", "").body, R"({"error":"Invalid ID"})");
  // An id that names nothing stores nothing.
  EXPECT_EQ(app_.Send("GET", "/api/categories").body,
            R"([{"id":1,"name":"z","alias":"z","bookmarks":null}])");

  // Unlike PUT, DELETE answers 204 for each of these targets, even the non-numeric "abc" and the
  // absent 999.
  for (std::string target : {"/api/categories/abc", "/api/categories/999", "/api/categories/1.0"}) {
    EXPECT_EQ(app_.Send("DELETE", target).status, 204);
  }
  // "1.0" reads as the number 1 under SQLite's affinity rules.
  EXPECT_EQ(app_.Send("GET", "/api/categories").body, "[]");
}

TEST_F(CategoriesTest, DeletingACategoryDeletesItsBookmarks) {
  ASSERT_EQ(app_.Json("POST", "/api/categories", R"({"name":"a","alias":"a"})").status, 200);
  // RawSql writes straight to the database file, past the routes, to give category 1 a bookmark.
  RawSql("INSERT INTO bookmarks (category_id, url, title, image) VALUES (1, 'u', 't', 'i');");
  EXPECT_EQ(app_.Send("DELETE", "/api/categories/1").status, 204);
  // After the delete the bookmarks route finds no category 1 at all.
  EXPECT_EQ(app_.Send("GET", "/api/categories/1/bookmarks").body,
            R"({"error":"Category not found"})");
  // HEAD reports the length of the body GET would send: "[]" is 2 bytes, so the table is empty.
  Reply head = app_.Send("HEAD", "/api/categories");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "2");
}

}  // namespace

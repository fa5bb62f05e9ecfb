// Faults met while fuzzing the service's input paths, each pinned by a
// request that exposes it.
#include <gtest/gtest.h>

#include "tests/support/app_server.h"
#include "tests/support/page_server.h"

namespace {

using testing_support::AppServer;
using testing_support::Connection;
using testing_support::Reply;

// A bookmark whose page is an empty text/html document: the page walk used
// to end a parse that never received a byte, which dereferences null inside
// MyHTML and took the whole service down.
TEST(Regressions, EmptyHtmlPageLeavesTheServiceRunning) {
  testing_support::PageServer pages;
  pages.Page("/empty", "");
  AppServer app;
  const Reply category = app.Json("POST", "/api/categories", R"({"name":"n","alias":"a"})");
  ASSERT_EQ(category.status, 200);

  const std::string url = pages.Url("/empty");
  const Reply bookmark = app.Json(
      "POST", "/api/bookmarks", R"({"category_id":1,"url":")" + url + R"(","title":"sent"})");
  EXPECT_EQ(bookmark.status, 200) << bookmark.body;
  // The fetch succeeded with an empty title, which replaces the one sent.
  EXPECT_EQ(bookmark.body.find("sent"), std::string::npos) << bookmark.body;
  EXPECT_EQ(pages.requests(), 1);
  EXPECT_EQ(app.Send("GET", "/api/profile").status, 200);
}

// A chunk header or trailer section that does not fit the 4 KiB read buffer
// can never be parsed. The connection used to retry a read into no room
// forever, spinning an I/O thread and never answering; it must be refused
// as a malformed request and closed.
TEST(Regressions, OversizedChunkLinesAreRefused) {
  const std::string head =
      "POST /api/categories HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string filler(5000, 'x');
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"chunk extension", "2;ext=" + filler + "\r\n{}\r\n0\r\n\r\n"},
      {"trailer field", "2\r\n{}\r\n0\r\nX-Trailer: " + filler + "\r\n\r\n"},
  };
  AppServer app;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(app.port());
    conn.Send(head + c.body);
    Reply r;
    ASSERT_NO_THROW(r = conn.Read()) << "no answer";
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_EQ(app.Send("GET", "/api/profile").status, 200);
}

// XML bodies that declare entities: within expat's own amplification bound a
// few kilobytes of references could fill a field with megabytes (a 4 MiB
// body, with 300 MiB). Such documents are refused; plain ones still read.
TEST(Regressions, XmlEntityDeclarationsAreRefused) {
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"" + std::string(250, 'x') +
                     "\">]><r><Name>";
  for (int i = 0; i < 10000; ++i) bomb += "&a;";
  bomb += "</Name><Alias>bomb</Alias></r>";
  AppServer app;
  const std::string xml = "Content-Type: text/xml\r\n";
  const Reply refused = app.Send("POST", "/api/categories", bomb, xml);
  EXPECT_EQ(refused.status, 400);
  // Cut, so that a failure does not print megabytes.
  EXPECT_EQ(refused.body.substr(0, 64), R"({"error":"Invalid input"})");
  const Reply plain =
      app.Send("POST", "/api/categories", "<r><Name>n &amp; m</Name><Alias>x</Alias></r>", xml);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"id":1,"name":"n \u0026 m","alias":"x","bookmarks":null})");
}

}  // namespace

// Cross-origin headers on every kind of reply, over raw sockets.
#include <gtest/gtest.h>

#include "tests/support/app_server.h"

namespace {

using testing_support::AppServer;
using testing_support::Reply;

// Ends in CRLF so it can be joined into a raw header block next to other header lines.
constexpr char kOrigin[] = "Origin: https://app.example\r\n";

// Keeps only the Access-Control-* and Vary header names, in the order r.headers yields them.
// Comparing these lists checks both which cross-origin headers came and their order.
std::vector<std::string> CorsNames(const Reply& r) {
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) {
    if (n.starts_with("Access-Control-") || n == "Vary") names.push_back(n);
  }
  return names;
}

class CorsTest : public ::testing::Test {
 protected:
  AppServer app_;
};

// A preflight is an OPTIONS request that carries Access-Control-Request-Method. It is answered 204
// even for the unrouted path /nowhere and for the method PATCH.
TEST_F(CorsTest, PreflightsAreAnsweredForEveryPath) {
  for (std::string request :
       {"OPTIONS /api/categories HTTP/1.1\r\nAccess-Control-Request-Method: PUT\r\n",
        "OPTIONS /nowhere HTTP/1.1\r\nAccess-Control-Request-Method: PATCH\r\n",
        "OPTIONS /api/bookmarks HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n"
        "Access-Control-Request-Headers: X-Custom\r\n"}) {
    SCOPED_TRACE(request);
    // The raw request text is sent as is; the final CRLF ends the header block.
    Reply r = testing_support::Exchange(app_.port(), request + kOrigin + "\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 204 No Content");
    // The reply must carry exactly these header names in this order, with no Content-Type or
    // Content-Length.
    EXPECT_EQ(r.Names(), (std::vector<std::string>{"Date", "Vary", "Access-Control-Allow-Origin",
                                                   "Access-Control-Allow-Methods",
                                                   "Access-Control-Allow-Headers"}));
    EXPECT_EQ(r.Get("Vary"), "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
    EXPECT_EQ(r.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.Get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,PATCH");
    // The allowed headers are a fixed list: the X-Custom that the third request asks for is not
    // echoed back.
    EXPECT_EQ(r.Get("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept,Authorization");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(CorsTest, HeadersOnEachKindOfReply) {
  ASSERT_EQ(app_.Json("POST", "/api/categories", R"({"name":"a","alias":"a"})").status, 200);
  struct Case {
    std::string method, target, body, headers;
    int status;
    std::vector<std::string> cors;
  } cases[] = {
      // Plain OPTIONS goes on to the routes: 405 with Vary: Origin only.
      {"OPTIONS", "/api/categories", "", kOrigin, 405, {"Vary"}},
      {"OPTIONS", "/api/categories", "", "", 405, {}},
      {"GET", "/api/categories", "", kOrigin, 200, {"Access-Control-Allow-Origin"}},
      {"GET", "/api/categories", "", "", 200, {}},
      {"POST", "/api/categories", "{", std::string(kOrigin) + "Content-Type: application/json\r\n", 400,
       {"Access-Control-Allow-Origin"}},
      {"GET", "/nowhere", "", kOrigin, 404, {"Access-Control-Allow-Origin"}},
      {"DELETE", "/api/bookmarks/3", "", kOrigin, 204, {"Access-Control-Allow-Origin"}},
      {"GET", "/api/auth/profile", "", kOrigin, 401, {"Access-Control-Allow-Origin"}},
      {"GET", "/api/categories", "",
       std::string(kOrigin) + "Access-Control-Request-Headers: X-A, X-B\r\n", 200,
       {"Access-Control-Allow-Origin", "Access-Control-Allow-Headers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    Reply r = app_.Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(CorsNames(r), c.cors);
    // A 405 from /api/categories lists GET, HEAD, POST in Allow. Vary: Origin is expected only
    // when the request sent an Origin.
    if (c.status == 405) {
      EXPECT_EQ(r.Get("Allow"), "GET, HEAD, POST");
      if (!c.headers.empty()) {
        EXPECT_EQ(r.Get("Vary"), "Origin");
      }
    }
    // Only the last case gets Access-Control-Allow-Headers on a non-preflight reply, and its value
    // repeats the requested header list verbatim.
    if (r.Get("Access-Control-Allow-Headers")) {
      EXPECT_EQ(r.Get("Access-Control-Allow-Headers"), "X-A, X-B");
    }
  }
}

// A lowercase method token fails request parsing with a plain-text 400 before the cross-origin
// layer runs, so no CORS headers are added.
TEST_F(CorsTest, UnknownMethodTokenSkipsTheLayer) {
  Reply r = testing_support::Exchange(app_.port(),
                                      std::string("get /api/categories HTTP/1.1\r\n") + kOrigin + "\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Invalid http method");
  EXPECT_TRUE(CorsNames(r).empty());
}

}  // namespace

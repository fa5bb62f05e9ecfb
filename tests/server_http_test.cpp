// The HTTP server as clients see it: routing, framing, limits and connection
// handling, driven over raw sockets against an in-process server.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "internal/server/server.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace {

using server::Error;
using server::RequestContext;
using testing_support::Connection;
using testing_support::Exchange;
using testing_support::Reply;

struct Text {
  std::string Value;
};

}  // namespace

template <>
struct server::RecordTraits<Text> {
  static const server::RecordDesc desc;
};
const server::RecordDesc server::RecordTraits<Text>::desc{{
    server::Field<&Text::Value>("value", "Value"),
}};

namespace {

// PathParam("ID") finds the parameter declared as :id and is empty on a route without it;
// QueryParam falls back to "date" when sort is absent or empty; std::map prints its keys sorted,
// hence a, id, sort, who.
boost::asio::awaitable<Error> Echo(RequestContext& ctx) {
  std::map<std::string, std::string> m{{"id", std::string(ctx.PathParam("ID"))},
                                       {"sort", ctx.QueryParam("sort", "date")},
                                       {"a", std::string(ctx.Header("x-a"))},
                                       {"who", std::string(ctx.GetLocal("who").value_or("none"))}};
  co_return ctx.ReplyJson(m);
}

// Echoes the raw request body, so tests can see chunked, continued and pipelined bodies arrive
// intact.
boost::asio::awaitable<Error> EchoBody(RequestContext& ctx) {
  co_return ctx.ReplyJson(std::map<std::string, std::string>{{"body", std::string(ctx.body())}});
}

// Each test gets a freshly started server with the same routes, reached over real sockets at
// port_.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every route; it sets X-Layer only when the request carried one, then continues,
    // so the header shows whether layers ran and where such headers fall in reply order.
    server_->Use("/", [](RequestContext& ctx) -> boost::asio::awaitable<Error> {
      if (!ctx.Header("X-Layer").empty()) ctx.SetHeader("X-Layer", "seen");
      co_return co_await ctx.Next();
    });
    // Routes below are written with and without a leading slash; both resolve under /api/.
    auto api = server_->Group("/api/");
    api.Get("items/:id", {Echo});
    api.Post("/items", {EchoBody});
    api.Put("/items/:id", {Echo});
    api.Delete("/items/:id", {[](RequestContext& ctx) -> boost::asio::awaitable<Error> {
                 co_return ctx.ReplyStatus(204);
               }});
    api.Get("/groups/:groupId/items", {Echo});
    // The first handler stores a local and calls Next, so Echo reports who as first.
    api.Get("/chain", {[](RequestContext& ctx) -> boost::asio::awaitable<Error> {
                         ctx.SetLocal("who", "first");
                         co_return co_await ctx.Next();
                       },
                       Echo});
    // Header and status are set before failing; the reply takes 418 and the message from the Error
    // but keeps X-Before.
    api.Get("/fail", {[](RequestContext& ctx) -> boost::asio::awaitable<Error> {
                        ctx.SetHeader("X-Before", "kept");
                        ctx.SetStatus(201);
                        co_return Error("teapot <trouble>", 418);
                      }});
    port_ = server_.Start();
  }

  // One request on a new connection, with extra header lines placed before the blank line.
  Reply Get(const std::string& target, const std::string& extra = "") {
    return Exchange(port_, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
  }

  testing_support::TestServer server_;
  std::uint16_t port_ = 0;
};

// Matching ignores case and trailing slashes but not an empty inner segment; parameters and the
// 404 text keep the path undecoded, the 404 text drops the query and escapes HTML characters, and
// GET on a POST-only path gives 405.
TEST_F(HttpTest, RoutesIgnoreCaseAndTrailingSlashAndKeepRawParameters) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/items/7", 200, R"({"a":"","id":"7","sort":"date","who":"none"})"},
      {"/API/Items/Ab%20C/", 200, R"({"a":"","id":"Ab%20C","sort":"date","who":"none"})"},
      {"/api/items/7//", 200, R"({"a":"","id":"7","sort":"date","who":"none"})"},
      {"/api/items/%37?sort=ti%74le&sort=date", 200,
       R"({"a":"","id":"%37","sort":"title","who":"none"})"},
      {"/api/items/1?sort=", 200, R"({"a":"","id":"1","sort":"date","who":"none"})"},
      {"/api/items/1?Sort=title", 200, R"({"a":"","id":"1","sort":"date","who":"none"})"},
      {"/api/groups/G1/items", 200, R"({"a":"","id":"","sort":"date","who":"none"})"},
      {"/api/chain", 200, R"({"a":"","id":"","sort":"date","who":"first"})"},
      {"/api/items/7/extra", 404, "Cannot GET /api/items/7/extra"},
      {"/api/groups//items", 404, "Cannot GET /api/groups//items"},
      {"/nope?x=1", 404, "Cannot GET /nope"},
      {"/a<b>&'\"", 404, "Cannot GET /a&lt;b&gt;&amp;&#39;&#34;"},
      {"/api/items", 405, "Method Not Allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// HEAD is implied wherever GET is registered, and 405 replies are plain UTF-8 text.
TEST_F(HttpTest, MethodNotAllowedListsOtherMethodsInFixedOrder) {
  struct Case {
    std::string request;
    std::string allow;
  } cases[] = {
      {"POST /api/items/5 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "GET, HEAD, PUT, DELETE"},
      {"PATCH /api/items HTTP/1.1\r\n\r\n", "POST"},
      {"GET /api/items HTTP/1.1\r\n\r\n", "POST"},
      {"OPTIONS /api/groups/1/items HTTP/1.1\r\n\r\n", "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Reply r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Get("Allow"), c.allow);
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Date comes first, then Content-Type and Content-Length when there is a body, then headers set by
// layers and handlers in the order they were set; a code without a known reason phrase gets
// Unknown Status Code.
TEST_F(HttpTest, FramesRepliesWithExactHeaderOrder) {
  Reply r = Get("/api/items/1", "X-Layer: 1\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"Date", "Content-Type", "Content-Length", "X-Layer"}));
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Get("Content-Length"), std::to_string(r.body.size()));
  // Date must be in the fixed-width HTTP date form, in GMT.
  EXPECT_TRUE(std::regex_match(*r.Get("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                          R"(\d{4} \d\d:\d\d:\d\d GMT)")));

  Reply del = Exchange(port_, "DELETE /api/items/3 HTTP/1.1\r\nX-Layer: 1\r\n\r\n");
  EXPECT_EQ(del.status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(del.Names(), (std::vector<std::string>{"Date", "X-Layer"}));
  EXPECT_EQ(del.body, "");

  Reply fail = Get("/api/fail", "X-Layer: 1\r\n");
  EXPECT_EQ(fail.status_line, "HTTP/1.1 418 Unknown Status Code");
  // The Error's text is sent as written, unlike the escaped 404 text.
  EXPECT_EQ(fail.body, "teapot <trouble>");
  EXPECT_EQ(fail.Names(), (std::vector<std::string>{"Date", "Content-Type", "Content-Length",
                                                    "X-Layer", "X-Before"}));
}

TEST_F(HttpTest, HeadRunsTheGetChainWithoutBody) {
  Connection c(port_);
  Reply get = c.RoundTrip("GET /api/items/1 HTTP/1.1\r\n\r\n");
  // head=true tells the client not to read a body; the GET after it would misparse if body bytes
  // had been sent.
  Reply head = c.RoundTrip("HEAD /api/items/1 HTTP/1.1\r\n\r\n", /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.Get("Content-Type"), "application/json");
  // Nothing follows the head: the next reply starts cleanly.
  Reply after = c.RoundTrip("GET /api/items/2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(after.status, 200);
}

// Method tokens are case-sensitive, so get is as unknown as PROPFIND; the 400 precedes any layer,
// and the connection stays usable.
TEST_F(HttpTest, UnknownMethodTokenIsRefusedBeforeAnyLayer) {
  Connection c(port_);
  for (std::string method : {"get", "PROPFIND"}) {
    Reply r = c.RoundTrip(method + " /api/items/1 HTTP/1.1\r\nX-Layer: 1\r\n\r\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Invalid http method");
    EXPECT_FALSE(r.Get("X-Layer"));
  }
  EXPECT_EQ(c.RoundTrip("GET /api/items/1 HTTP/1.1\r\n\r\n").status, 200);  // still open
}

// HTTP/1.1 stays open with no Connection header unless asked to close; HTTP/1.0 closes unless the
// request asks for keep-alive, which the reply echoes.
TEST_F(HttpTest, KeepAliveRules) {
  struct Case {
    std::string request;
    std::optional<std::string> connection;
    bool closed;
  } cases[] = {
      {"GET /api/items/1 HTTP/1.1\r\n\r\n", std::nullopt, false},
      {"GET /api/items/1 HTTP/1.1\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /api/items/1 HTTP/1.0\r\n\r\n", "close", true},
      {"GET /api/items/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Connection conn(port_);
    Reply r = conn.RoundTrip(c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Get("Connection"), c.connection);
    // A longer wait is allowed when a close is expected, while a short one confirms the connection
    // stays open.
    EXPECT_EQ(conn.ClosedByPeer(c.closed ? 2000 : 200), c.closed);
  }
}

// Chunk extensions such as ;ext=1 are ignored, 100 Continue comes before the body is read, and two
// requests in one write are answered in order.
TEST_F(HttpTest, ReadsBodiesByLengthChunkedAndAfterContinue) {
  Connection c(port_);
  Reply chunked = c.RoundTrip(
      "POST /api/items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, R"({"body":"abcdefg"})");

  c.Send("POST /api/items HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Reply interim = c.Read();
  EXPECT_EQ(interim.status_line, "HTTP/1.1 100 Continue");
  Reply final_reply = c.RoundTrip("hello");
  EXPECT_EQ(final_reply.body, R"({"body":"hello"})");

  // Two pipelined requests in one write get two replies in order.
  c.Send("POST /api/items HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
         "GET /api/items/9 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Read().body, R"({"body":"x"})");
  EXPECT_EQ(c.Read().status, 200);
}

TEST_F(HttpTest, HeaderBlockLimitIsExactly4096Bytes) {
  const std::string start = "GET /api/items/1 HTTP/1.1\r\nX-Pad: ";
  const auto request_of = [&](std::size_t total) {
    // Builds a request of exactly total bytes: the fixed start, padding, and four bytes of line
    // end and blank line.
    return start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
  };
  EXPECT_EQ(Exchange(port_, request_of(4096)).status, 200);

  Connection c(port_);
  Reply r = c.RoundTrip(request_of(4097));
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "Request Header Fields Too Large");
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());

  // A request line alone longer than the limit also gets 431.
  Reply long_line = Exchange(port_, "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(long_line.status, 431);
}

// 4194304 bytes is 4 MiB: one byte more declared in Content-Length is refused before any body is
// read, and a chunked body is refused once five chunks of hex 100000 bytes pass the limit.
TEST_F(HttpTest, BodyLimitRefusesBeforeReadingAndWhileChunking) {
  Connection c(port_);
  Reply declared = c.RoundTrip("POST /api/items HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n");
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "Request Entity Too Large");
  EXPECT_TRUE(c.ClosedByPeer());

  EXPECT_EQ(Exchange(port_, "POST /api/items HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" +
                                std::string(4194304, 'z'))
                .status,
            200);

  Connection chunks(port_);
  chunks.Send("POST /api/items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  const std::string piece = "100000\r\n" + std::string(0x100000, 'q') + "\r\n";
  Reply grown;
  try {
    for (int i = 0; i < 5; ++i) chunks.Send(piece);
  } catch (const std::exception&) {
    // The server may close while we still send; its reply is already queued.
  }
  grown = chunks.Read();
  EXPECT_EQ(grown.status, 413);
}

// Reading errors quote the buffered bytes with escapes and their count, 31 here for the whole
// request, then close the connection.
TEST_F(HttpTest, MalformedRequestsGetTheReadingErrorAndAClose) {
  Connection c(port_);
  Reply r = c.RoundTrip("GET /x HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("error when reading request headers: ")) << r.body;
  EXPECT_NE(r.body.find(". Buffer size=31, contents: \"GET /x HTTP/1.1\\r\\nBad Header\\r\\n\\r\\n\""),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());

  // A chunk size that is not hex is a reading error too.
  Reply bad_chunk = Exchange(port_, "POST /api/items HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(bad_chunk.status, 400);

  // Long garbage is quoted as its first and last 200 bytes.
  Reply garbage = Exchange(port_, std::string(300, 'A') + "\r\n" + std::string(300, 'B') + "\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);
  EXPECT_NE(garbage.body.find("\"" + std::string(200, 'A') + "\"...\""), std::string::npos);
}

// The server's own replies to HEAD keep status and headers and drop the body,
// whether the request line was parsed or the header block never completed.
// Each case has a GET twin of the same length, whose body the HEAD reply's
// Content-Length must count.
TEST_F(HttpTest, OwnRepliesToHeadHaveNoBody) {
  struct Case {
    std::string head;
    std::string get;
    int status;
  };
  // GET is one byte shorter than HEAD, so each twin's path gets one extra byte to keep the
  // request, and any quoted copy of it, the same length.
  const Case cases[] = {
      {"HEAD /x HTTP/1.1\r\nBad Header\r\n\r\n", "GET /xy HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"HEAD /api/items/1 HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n",
       "GET /api/items/1 HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", 413},
      {"HEAD /" + std::string(5000, 'p') + " HTTP/1.1\r\n\r\n",
       "GET /" + std::string(5001, 'p') + " HTTP/1.1\r\n\r\n", 431},
  };
  for (const Case& t : cases) {
    const Reply get = Exchange(port_, t.get);
    ASSERT_EQ(get.status, t.status);
    Connection c(port_);
    const Reply r = c.RoundTrip(t.head, /*head=*/true);
    EXPECT_EQ(r.status, t.status);
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(get.body.size())) << t.status;
    EXPECT_EQ(r.Get("Connection"), "close");
    // pending shows bytes received after the head, printed when a body leaked.
    EXPECT_TRUE(c.ClosedByPeer()) << t.status << " sent a body: " << c.pending().substr(0, 40);
  }
}

// With max_connections at 2 and both connections held open, a third gets a plain-text 503 without
// sending a request, then is closed.
TEST(HttpLimitsTest, ConnectionsBeyondTheLimitGet503) {
  testing_support::TestServer s(server::Limits{.max_connections = 2});
  s->router().Get("/x", {[](RequestContext& ctx) -> boost::asio::awaitable<Error> {
                    co_return ctx.ReplyStatus(200);
                  }});
  const std::uint16_t port = s.Start();
  Connection a(port), b(port);
  EXPECT_EQ(a.RoundTrip("GET /x HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(b.RoundTrip("GET /x HTTP/1.1\r\n\r\n").status, 200);
  Connection third(port);
  Reply r = third.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "The connection cannot be served because Server.Concurrency limit exceeded");
  EXPECT_TRUE(third.ClosedByPeer());
}

}  // namespace

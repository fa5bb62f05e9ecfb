// FetchPageMetadata against servers on 127.0.0.1 that this file starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pagemeta/pagemeta.h"

namespace pagemeta {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::string_literals;

// What the server does with one request.
struct Answer {
  enum Kind { kReply, kSilent, kEndless } kind = kReply;
  std::string bytes;  // the whole reply; for kEndless only its head
};

// An HTTP/1.1 server on 127.0.0.1 and a thread of its own. It records every
// request head, answers as its route says, keeps connections open unless the
// reply says "Connection: close", and closes all of them when destroyed.
class TestServer {
 public:
  using Route = std::function<Answer(const std::string& target)>;

  explicit TestServer(Route route)
      : route_(std::move(route)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The listener is closed on its loop, and its cancelled accept taken back,
  // before the loop stops: an accept left in flight on a closed socket would
  // be destroyed with the loop after the services it refers to.
  ~TestServer() {
    std::future<void> ended = accept_ended_.get_future();
    asio::post(io_, [this] { acceptor_.close(); });
    ended.wait();
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string Url(const std::string& target, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + target;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  int Connections() const { return connections_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      ++connections_;
      asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
    }
    accept_ended_.set_value();
  }

  asio::awaitable<void> Serve(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      size_t size = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                    "\r\n\r\n", asio::use_awaitable);
      std::string head = buffer.substr(0, size);
      buffer.erase(0, size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      size_t start = head.find(' ') + 1;
      Answer answer = route_(head.substr(start, head.find(' ', start) - start));
      if (answer.kind == Answer::kSilent) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::use_awaitable);
      }
      co_await asio::async_write(socket, asio::buffer(answer.bytes), asio::use_awaitable);
      if (answer.kind == Answer::kEndless) {
        std::string chunk(64 * 1024, 'a');
        for (;;) co_await asio::async_write(socket, asio::buffer(chunk), asio::use_awaitable);
      }
      if (answer.bytes.find("Connection: close") != std::string::npos) co_return;
    }
  }

  Route route_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> connections_{0};
  std::promise<void> accept_ended_;  // set when Accept has returned
  std::thread thread_;
};

std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string HtmlReply(const std::string& title) {
  return Reply("200 OK", "Content-Type: text/html\r\n", "<title>" + title + "</title>");
}

TestServer::Route Always(Answer answer) {
  return [answer](const std::string&) { return answer; };
}

// Runs one fetch on an io_context of its own, as a handler would.
FetchResult Fetch(std::string url) {
  asio::io_context io;
  FetchResult result;
  asio::co_spawn(io, FetchPageMetadata(std::move(url)),
                 [&](std::exception_ptr error, FetchResult fetched) {
                   EXPECT_FALSE(error);
                   result = std::move(fetched);
                 });
  io.run();
  return result;
}

// Header names of a recorded request head, in order.
std::vector<std::string> HeaderNames(const std::string& head) {
  std::vector<std::string> names;
  size_t line = head.find("\r\n") + 2;
  for (size_t end; (end = head.find("\r\n", line)) != line; line = end + 2) {
    names.push_back(head.substr(line, head.find(':', line) - line));
  }
  return names;
}

// Every test in this file runs with a proxy configured in the environment
// (read once, when the client is created): plain http through HTTP_PROXY,
// https through https_proxy, and 127.0.0.1 exempt by NO_PROXY, so that all
// other tests reach their servers directly.
TestServer* proxy = nullptr;

class ProxyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    proxy = new TestServer([](const std::string& target) {
      if (target.starts_with("http://")) return Answer{Answer::kReply, HtmlReply("Proxied")};
      return Answer{Answer::kReply, Reply("403 Forbidden", "", "")};
    });
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    setenv("HTTP_PROXY", proxy->Url("").c_str(), 1);  // a variable libcurl alone ignores
    setenv("https_proxy", proxy->Url("").c_str(), 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
  }
  void TearDown() override { delete proxy; }
};

const auto* const kProxyEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironment);

class FetchTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFetchLimitsForTesting(FetchLimits()); }
};

// ---- Replies: content type, status, coding ----

struct ReplyCase {
  const char* name;
  std::string reply;
  bool ok;
  std::string title;  // when ok
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const ReplyCase kReplyCases[] = {
    {"TextHtml", HtmlReply("Plain"), true, "Plain"},
    {"CharsetParameterBytesUnconverted",
     Reply("200 OK", "Content-Type: text/html; charset=windows-1251\r\n",
           "<title>\xcf\xf0\xe8\xe2\xe5\xf2</title>"),
     true, "\xcf\xf0\xe8\xe2\xe5\xf2"},
    {"NotFoundPageIsRead",
     Reply("404 Not Found", "Content-Type: text/html\r\n", "<title>Missing</title>"), true,
     "Missing"},
    {"ServerErrorPageIsRead",
     Reply("500 Internal Server Error", "Content-Type: text/html\r\n", "<title>Oops</title>"), true,
     "Oops"},
    {"FirstContentTypeCounts",
     Reply("200 OK", "Content-Type: text/html\r\nContent-Type: text/plain\r\n", "<title>F</title>"),
     true, "F"},
    {"Gzip",
     Reply("200 OK", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n",
           "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\xc9\x2c\xc9\x49\xb5\xab\xca\x2c"
           "\x28\x48\x4d\xb1\xd1\x87\xf0\x00\x4f\x7a\x58\x16\x15\x00\x00\x00"s),
     true, "zipped"},
    {"RedirectWithoutLocationIsFinal",
     Reply("302 Found", "Content-Type: text/html\r\n", "<title>Here</title>"), true, "Here"},
    {"NoTitle", Reply("200 OK", "Content-Type: text/html\r\n", "<p>text"), true, ""},
    {"ContentTypeInCapitals", Reply("200 OK", "Content-Type: TEXT/HTML\r\n", "<title>T</title>"),
     false, ""},
    {"Xhtml", Reply("200 OK", "Content-Type: application/xhtml+xml\r\n", "<title>T</title>"), false,
     ""},
    {"NoContentType", Reply("200 OK", "", "<title>T</title>"), false, ""},
    {"LaterContentTypeDoesNotCount",
     Reply("200 OK", "Content-Type: text/plain\r\nContent-Type: text/html\r\n", "<title>T</title>"),
     false, ""},
};

class ReplyTest : public FetchTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, ReadsOnlyHtml) {
  const ReplyCase& c = GetParam();
  TestServer server(Always({Answer::kReply, c.reply}));
  FetchResult result = Fetch(server.Url("/page"));
  EXPECT_EQ(result.ok, c.ok) << result.error;
  if (c.ok) {
    EXPECT_EQ(result.meta.Title, c.title);
  } else {
    EXPECT_EQ(result.error, "Content type must be text/html");
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchTest, SendsOnlyHostUserAgentAndAcceptEncoding) {
  TestServer server(Always({Answer::kReply, HtmlReply("H")}));
  ASSERT_TRUE(Fetch(server.Url("/h")).ok);
  ASSERT_EQ(server.Requests().size(), 1u);
  std::string head = server.Requests()[0];
  EXPECT_THAT(head, StartsWith("GET /h HTTP/1.1\r\n"));
  EXPECT_THAT(HeaderNames(head), UnorderedElementsAre("Host", "User-Agent", "Accept-Encoding"));
  EXPECT_THAT(head, HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nUser-Agent: curl/"));
}

TEST_F(FetchTest, RefusedAddressesSendNothing) {
  TestServer server(Always({Answer::kReply, HtmlReply("Reached")}));
  std::string host_port = "127.0.0.1:" + std::to_string(server.port());
  struct {
    std::string url;
    std::string error;  // exact, when the text is ours
  } cases[] = {
      {"", "no URL given yet"},
      {"ftp://" + host_port + "/", ""},
      {"gopher://" + host_port + "/", ""},
      {host_port + "/", ""},
      {"localhost:" + std::to_string(server.port()) + "/", ""},
      {"http://" + host_port + "/\0tail"s, ""},
  };
  for (const auto& c : cases) {
    FetchResult result = Fetch(c.url);
    EXPECT_FALSE(result.ok) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(result.error, c.error);
    }
  }
  // Accepts are served in order: had any refused address connected, this
  // would not be the first connection.
  ASSERT_TRUE(Fetch(server.Url("/")).ok);
  EXPECT_EQ(server.Connections(), 1);
}

// ---- Redirects ----

// /hop/N redirects to /hop/N-1 until /hop/0, the page.
TestServer::Route Hops() {
  return [](const std::string& target) {
    int left = std::stoi(target.substr(target.rfind('/') + 1));
    if (left == 0) return Answer{Answer::kReply, HtmlReply("End")};
    return Answer{Answer::kReply,
                  Reply("302 Found", "Location: " + std::to_string(left - 1) + "\r\n", "")};
  };
}

TEST_F(FetchTest, NineRedirectsReachThePage) {
  TestServer server(Hops());
  FetchResult result = Fetch(server.Url("/hop/9"));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.meta.Title, "End");
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(FetchTest, TenthRedirectFails) {
  TestServer server(Hops());
  FetchResult result = Fetch(server.Url("/hop/10"));
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.Requests().size(), 10u);
}

TEST_F(FetchTest, RedirectStatuses) {
  struct {
    const char* status;
    bool followed;
  } cases[] = {
      {"301 Moved Permanently", true},  {"302 Found", true},
      {"303 See Other", true},          {"307 Temporary Redirect", true},
      {"308 Permanent Redirect", true}, {"300 Multiple Choices", false},
  };
  for (const auto& c : cases) {
    TestServer server([&](const std::string& target) {
      if (target == "/to") return Answer{Answer::kReply, HtmlReply("Target")};
      return Answer{Answer::kReply, Reply(c.status, "Location: /to\r\nContent-Type: text/html\r\n",
                                          "<title>Source</title>")};
    });
    FetchResult result = Fetch(server.Url("/from"));
    ASSERT_TRUE(result.ok) << c.status << ": " << result.error;
    EXPECT_EQ(result.meta.Title, c.followed ? "Target" : "Source") << c.status;
    if (c.followed) {
      EXPECT_THAT(server.Requests().at(1), StartsWith("GET /to HTTP/1.1\r\n"));
    }
  }
}

TEST_F(FetchTest, LocationResolvedAgainstCurrentAddress) {
  TestServer other(Always({Answer::kReply, HtmlReply("Other")}));
  struct {
    std::string location;
    std::string next_target;
  } cases[] = {
      {"/root", "/root"},     {"sibling", "/a/b/sibling"},   {"../up", "/a/up"},
      {"?q=1", "/a/b/c?q=1"}, {other.Url("/full"), "/full"},
  };
  for (const auto& c : cases) {
    TestServer server([&](const std::string& target) {
      if (target == "/a/b/c") {
        return Answer{Answer::kReply, Reply("302 Found", "Location: " + c.location + "\r\n", "")};
      }
      return Answer{Answer::kReply, HtmlReply("Next")};
    });
    ASSERT_TRUE(Fetch(server.Url("/a/b/c")).ok) << c.location;
    std::vector<std::string> heads = server.Requests();
    for (const std::string& head : other.Requests()) heads.push_back(head);
    ASSERT_GE(heads.size(), 2u) << c.location;
    EXPECT_THAT(heads.back(), StartsWith("GET " + c.next_target + " HTTP/1.1\r\n"));
  }
}

TEST_F(FetchTest, RefererNamesPreviousAddressWithoutCredentials) {
  TestServer server([](const std::string& target) {
    if (target == "/start")
      return Answer{Answer::kReply, Reply("301 Moved", "Location: /end\r\n", "")};
    return Answer{Answer::kReply, HtmlReply("End")};
  });
  std::string start = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/start";
  ASSERT_TRUE(Fetch(start + "#part").ok);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_THAT(server.Requests()[0], ::testing::Not(HasSubstr("Referer")));
  EXPECT_THAT(server.Requests()[1], HasSubstr("\r\nReferer: " + server.Url("/start") + "\r\n"));
}

// ---- Limits ----

struct LimitCase {
  const char* name;
  Answer answer;
  FetchLimits limits;
  bool ok;
  const char* error;  // a part of the description, when not ok
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

FetchLimits Limits(long total_ms, size_t max_body) {
  FetchLimits limits;
  limits.total = std::chrono::milliseconds(total_ms);
  limits.max_body = max_body;
  return limits;
}

std::string HtmlOfSize(size_t size) {
  std::string page = "<title>Sized</title>";
  return Reply("200 OK", "Content-Type: text/html\r\n",
               page + std::string(size - page.size(), 'x'));
}

const LimitCase kLimitCases[] = {
    {"SilentServer", {Answer::kSilent, ""}, Limits(300, 1000), false, "took longer than 300 ms"},
    {"EndlessBody",
     {Answer::kEndless, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"},
     FetchLimits(),
     false,
     "larger than 5242880 bytes"},
    {"BodyAtLimit", {Answer::kReply, HtmlOfSize(1000)}, Limits(15000, 1000), true, ""},
    {"BodyOverLimit",
     {Answer::kReply, HtmlOfSize(1001)},
     Limits(15000, 1000),
     false,
     "larger than 1000 bytes"},
    {"DecodedSizeCounts",
     {Answer::kReply,
      Reply("200 OK", "Content-Type: text/html\r\nContent-Encoding: gzip\r\n",
            "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xb3\x29\xc9\x2c\xc9\x49\xb5\x4b\xca\x4c"
            "\xb7\xd1\x87\x30\x13\x47\xc1\x28\x18\x05\xa3\x60\x14\x8c\x82\x51\x30\xe4\x01\x00"
            "\x49\xbc\x01\xb8\xe2\x07\x00\x00"s)},
     Limits(15000, 1000),
     false,
     "larger than 1000 bytes"},
    {"BodyCutShort",
     {Answer::kReply,
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n"
      "Connection: close\r\n\r\n<title>Cut</title>"},
     FetchLimits(),
     false,
     ""},
};

class LimitTest : public FetchTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, EndsTheFetch) {
  const LimitCase& c = GetParam();
  SetFetchLimitsForTesting(c.limits);
  TestServer server(Always(c.answer));
  FetchResult result = Fetch(server.Url("/"));
  EXPECT_EQ(result.ok, c.ok) << result.error;
  EXPECT_THAT(result.error, HasSubstr(c.error));
}

INSTANTIATE_TEST_SUITE_P(Limits, LimitTest, ::testing::ValuesIn(kLimitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TLS ----

TEST_F(FetchTest, TlsHandshakeHasItsOwnLimit) {
  FetchLimits limits;
  limits.tls_handshake = std::chrono::milliseconds(300);
  SetFetchLimitsForTesting(limits);
  TestServer silent(Always({Answer::kSilent, ""}));
  FetchResult result = Fetch(silent.Url("/", "https"));
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("TLS handshake took longer than 300 ms"));
}

// A free port on 127.0.0.1 for a server in another process.
unsigned short FreePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// openssl s_server with a self-signed certificate made for this run.
class SelfSignedServer {
 public:
  SelfSignedServer()
      : dir_(std::filesystem::temp_directory_path() /
             ("pagemeta-tls-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return;
    port_ = FreePort();
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::string cert = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    pid_ = fork();
    if (pid_ == 0) {
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SelfSignedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // True once the server accepts connections.
  bool WaitReady() const {
    if (pid_ <= 0) return false;
    for (int attempt = 0; attempt < 200; ++attempt) {
      asio::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  unsigned short port() const { return port_; }

 private:
  std::filesystem::path dir_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(FetchTest, UnverifiedCertificateRefused) {
  SelfSignedServer server;
  ASSERT_TRUE(server.WaitReady()) << "openssl s_server did not start";
  FetchResult result = Fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_FALSE(result.ok);
  EXPECT_THAT(result.error, HasSubstr("certificate"));
}

// ---- Proxies ----

TEST_F(FetchTest, HttpGoesThroughProxy) {
  FetchResult result = Fetch("http://site.invalid/page");
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.meta.Title, "Proxied");
  EXPECT_THAT(proxy->Requests(),
              ::testing::Contains(StartsWith("GET http://site.invalid/page HTTP/1.1\r\n")));
}

TEST_F(FetchTest, HttpsTunnelsThroughProxy) {
  EXPECT_FALSE(Fetch("https://site.invalid/").ok);
  EXPECT_THAT(proxy->Requests(),
              ::testing::Contains(StartsWith("CONNECT site.invalid:443 HTTP/1.1\r\n")));
}

// ---- Concurrency ----

// Many fetches waiting on a silent server hold no thread: another fetch still
// completes while they all wait.
TEST_F(FetchTest, ResponsiveFetchCompletesWhileManyWait) {
  constexpr int kWaiting = 200;
  auto silent = std::make_unique<TestServer>(Always({Answer::kSilent, ""}));
  TestServer live(Always({Answer::kReply, HtmlReply("Live")}));
  asio::io_context io;
  std::atomic<int> waiting_done{0};
  for (int i = 0; i < kWaiting; ++i) {
    asio::co_spawn(io, FetchPageMetadata(silent->Url("/")),
                   [&](std::exception_ptr, FetchResult) { ++waiting_done; });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  while (silent->Connections() < kWaiting)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::promise<FetchResult> live_result;
  asio::co_spawn(io, FetchPageMetadata(live.Url("/")),
                 [&](std::exception_ptr, FetchResult result) { live_result.set_value(result); });
  FetchResult result = live_result.get_future().get();
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.meta.Title, "Live");
  EXPECT_EQ(waiting_done.load(), 0);

  silent.reset();  // closes their connections: every waiting fetch fails
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(waiting_done.load(), kWaiting);
}

}  // namespace
}  // namespace pagemeta

// The process-wide HTTP client and the chain of requests of one fetch.
//
// libcurl's multi handle is not thread-safe, and callers come from every
// thread of the server's io_context and, in tests, from io_contexts that come
// and go. So the client owns an io_context of its own, run by one thread for
// the life of the process: that thread alone touches the multi handle, waits
// on the sockets libcurl names and runs libcurl's timer. A fetch posts its
// start there and resumes its caller on the caller's own executor. Parsing a
// page is CPU work of up to 5 MiB, so it runs on a small pool instead, where
// it stalls neither the downloads nor the caller's event loop.

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/pagemeta/pagemeta.h"

namespace pagemeta {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRequests = 10;  // the first request and nine redirects
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleSeconds = 90;
// libcurl's connect time-out covers name resolution, TCP and TLS together;
// the whole-fetch limit is shorter anyway, and the TLS limit is our own timer.
constexpr long kConnectSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
constexpr const char* kNotHtml = "Content type must be text/html";

std::mutex limits_mutex;
FetchLimits limits_in_force;

FetchLimits CurrentLimits() {
  std::lock_guard<std::mutex> lock(limits_mutex);
  return limits_in_force;
}

std::string TooLong(const FetchLimits& limits) {
  return "fetch took longer than " + std::to_string(limits.total.count()) + " ms";
}

FetchResult Failure(std::string error) {
  FetchResult result;
  result.error = std::move(error);
  return result;
}

using Completion = std::function<void(FetchResult)>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// An address as libcurl's parser normalised it.
struct Address {
  std::string url;
  std::string scheme;   // lower case
  std::string referer;  // the address as a Referer names it: no credentials, no fragment
};

CURLUcode GetPart(CURLU* handle, CURLUPart part, std::string& out) {
  char* text = nullptr;
  CURLUcode rc = curl_url_get(handle, part, &text, 0);
  if (rc == CURLUE_OK) out = text;
  curl_free(text);
  return rc;
}

// Parses `target` as an absolute address, guessing no scheme, or, given a
// `base`, resolves `target` against it as a Location header is resolved.
CURLUcode ParseAddress(const std::string* base, const std::string& target, Address& out) {
  // libcurl takes C strings: an embedded NUL would silently cut the address.
  if (target.find('\0') != std::string::npos) return CURLUE_MALFORMED_INPUT;
  UrlHandle handle(curl_url());
  if (!handle) return CURLUE_OUT_OF_MEMORY;
  unsigned int flags = 0;
  if (base != nullptr) {
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), 0);
    if (rc != CURLUE_OK) return rc;
    // As libcurl treats Location itself: stray spaces and non-ASCII bytes
    // are percent-encoded rather than refused.
    flags = CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  }
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, target.c_str(), flags);
  if (rc == CURLUE_OK) rc = GetPart(handle.get(), CURLUPART_URL, out.url);
  if (rc == CURLUE_OK) rc = GetPart(handle.get(), CURLUPART_SCHEME, out.scheme);
  if (rc != CURLUE_OK) return rc;
  for (CURLUPart part :
       {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_FRAGMENT}) {
    curl_url_set(handle.get(), part, nullptr, 0);
  }
  return GetPart(handle.get(), CURLUPART_URL, out.referer);
}

class Fetch;

// libcurl's multi handle driven by an io_context on a thread of its own.
// Start may be called from any thread; everything else runs on that thread.
class Client {
 public:
  // The client lives as long as the process and is never destroyed: tearing
  // it down among static destructors at exit raced with its own threads.
  static Client& Instance() {
    static Client* client = new Client;
    return *client;
  }

  Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start(std::string url, Completion done);

  // REQUIRES: called on the client thread.
  asio::io_context& io() { return io_; }
  CURL* NewEasy(const Address& address, const std::string& referer);
  bool Add(CURL* easy, std::shared_ptr<Fetch> fetch);
  // Also for a handle that Add refused.
  void Release(CURL* easy);
  // Parses on the pool; fails with `too_long` once `due` has passed.
  void Parse(std::string body, Clock::time_point due, std::string too_long, Completion done);

 private:
  struct SocketWatch {
    explicit SocketWatch(asio::io_context& io) : descriptor(io) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  static int OnSocket(CURL* easy, curl_socket_t s, int what, void* client, void* socketp);
  static int OnTimer(CURLM* multi, long timeout_ms, void* client);
  void Watch(CURL* easy, curl_socket_t s, int what);
  void Arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch);
  void OnReady(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch,
               const boost::system::error_code& ec, int poll, int select);
  void Act(curl_socket_t s, int events);
  void DrainMessages();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  asio::thread_pool parsers_;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string user_agent_;
  ProxySettings proxies_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Fetch>> transfers_;
  std::thread thread_;  // last, so that it starts once everything it uses exists
};

// One fetch: the requests for one address, from the first to the final reply.
// Lives on the client thread; kept alive by the client while a request runs
// and by its own timers.
class Fetch : public std::enable_shared_from_this<Fetch> {
 public:
  Fetch(Client& client, FetchLimits limits, Completion done)
      : client_(client),
        limits_(limits),
        done_(std::move(done)),
        deadline_(client.io()),
        handshake_(client.io()) {}

  void Begin(const std::string& url);
  void OnTransferDone(CURLcode rc);
  // Called from libcurl's socket callback: must not call libcurl.
  void OnSocketWanted(curl_socket_t s, int what);

 private:
  enum class Reply { kUnknown, kRedirect, kNotHtml, kPage };

  static size_t OnBody(char* data, size_t size, size_t count, void* fetch);
  void Send();
  Reply Classify();
  std::optional<std::string_view> Header(const char* name);
  void Redirect();
  void CheckHandshake();
  void Fail(std::string error);
  void Succeed();
  void Finish();

  Client& client_;
  const FetchLimits limits_;
  Completion done_;
  asio::steady_timer deadline_;
  asio::steady_timer handshake_;
  Clock::time_point due_;  // the end of the whole fetch, parse included
  Address address_;
  std::string referer_;  // for the next request; empty: none
  int requests_ = 0;
  bool finished_ = false;
  // The request in flight.
  CURL* easy_ = nullptr;
  bool handshake_watched_ = false;
  Reply reply_ = Reply::kUnknown;
  std::string location_;
  std::string body_;
  size_t received_ = 0;
  bool too_big_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

// ---- Fetch ----

void Fetch::Begin(const std::string& url) {
  due_ = Clock::now() + limits_.total;
  deadline_.expires_at(due_);
  deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->Fail(TooLong(self->limits_));
  });
  CURLUcode rc = ParseAddress(nullptr, url, address_);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  Send();
}

void Fetch::Send() {
  ++requests_;
  reply_ = Reply::kUnknown;
  location_.clear();
  body_.clear();
  received_ = 0;
  too_big_ = false;
  error_[0] = '\0';
  easy_ = client_.NewEasy(address_, referer_);
  if (easy_ == nullptr) return Fail("cannot create a request");
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Fetch::OnBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  handshake_watched_ = false;
  if (!client_.Add(easy_, shared_from_this())) return Fail("cannot start a request");
}

// Decides what the reply is as soon as its head is complete, so that the body
// of a reply that cannot be used is not downloaded.
size_t Fetch::OnBody(char* data, size_t size, size_t count, void* fetch) {
  auto* self = static_cast<Fetch*>(fetch);
  size_t bytes = size * count;
  if (self->reply_ == Reply::kUnknown) self->reply_ = self->Classify();
  if (self->reply_ == Reply::kNotHtml) return CURL_WRITEFUNC_ERROR;
  self->received_ += bytes;
  if (self->received_ > self->limits_.max_body) {
    self->too_big_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // A redirect's body is read only so that its connection can be reused.
  if (self->reply_ == Reply::kPage) self->body_.append(data, bytes);
  return bytes;
}

Fetch::Reply Fetch::Classify() {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (redirect) {
    // A redirect without Location, or with an empty one, is the final reply.
    std::optional<std::string_view> location = Header("Location");
    if (location && !location->empty()) {
      location_.assign(*location);
      return Reply::kRedirect;
    }
  }
  std::optional<std::string_view> type = Header("Content-Type");
  return type && type->starts_with("text/html") ? Reply::kPage : Reply::kNotHtml;
}

// The first header of that name in the reply itself (not in an interim 1xx
// reply or a proxy's CONNECT reply).
std::optional<std::string_view> Fetch::Header(const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy_, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  return std::string_view(header->value);
}

void Fetch::OnTransferDone(CURLcode rc) {
  if (rc == CURLE_OK && reply_ == Reply::kUnknown) reply_ = Classify();
  std::string described = error_[0] != '\0' ? error_ : curl_easy_strerror(rc);
  client_.Release(easy_);
  easy_ = nullptr;
  switch (reply_) {
    case Reply::kRedirect:
      return Redirect();  // its head is complete; how its body ended does not matter
    case Reply::kNotHtml:
      return Fail(kNotHtml);
    case Reply::kPage:
      if (too_big_) {
        return Fail("body larger than " + std::to_string(limits_.max_body) + " bytes");
      }
      if (rc != CURLE_OK) return Fail(described);
      return Succeed();
    case Reply::kUnknown:
      return Fail(described);  // no complete reply head
  }
}

void Fetch::Redirect() {
  if (requests_ >= kMaxRequests) return Fail("stopped after 10 redirects");
  Address next;
  CURLUcode rc = ParseAddress(&address_.url, location_, next);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  // A page reached over https does not tell a plain http page where the
  // visitor came from.
  bool downgrade = address_.scheme == "https" && next.scheme == "http";
  referer_ = downgrade ? std::string() : address_.referer;
  address_ = std::move(next);
  Send();
}

// libcurl has no limit of its own for the TLS handshake alone (its connect
// time-out covers resolving, TCP and TLS together) and reports the moment TCP
// connected only once TLS is done too. But libcurl waits for a TCP socket to
// become readable only once it is connected and has sent something: over
// https that is the TLS client hello (or, through a proxy, the CONNECT
// request, whose answer then counts as part of the handshake).
void Fetch::OnSocketWanted(curl_socket_t s, int what) {
  if (handshake_watched_ || address_.scheme != "https" || !(what & CURL_POLL_IN)) return;
  int domain = 0;
  socklen_t size = sizeof(domain);
  // The threaded resolver's socket pair is no connection.
  if (getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return;
  if (domain != AF_INET && domain != AF_INET6) return;
  handshake_watched_ = true;
  handshake_.expires_after(limits_.tls_handshake);
  handshake_.async_wait(
      [self = shared_from_this(), request = requests_](const boost::system::error_code& ec) {
        if (!ec && !self->finished_ && self->requests_ == request) self->CheckHandshake();
      });
}

void Fetch::CheckHandshake() {
  curl_off_t secured = 0;
  curl_off_t ready = 0;
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &secured);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &ready);
  // Done, or a reused connection that needed no handshake.
  if (secured > 0 || ready > 0) return;
  Fail("TLS handshake took longer than " + std::to_string(limits_.tls_handshake.count()) + " ms");
}

void Fetch::Fail(std::string error) {
  if (finished_) return;
  Finish();
  done_(Failure(std::move(error)));
}

void Fetch::Succeed() {
  Finish();
  client_.Parse(std::move(body_), due_, TooLong(limits_), std::move(done_));
}

void Fetch::Finish() {
  finished_ = true;
  deadline_.cancel();
  handshake_.cancel();
  if (easy_ != nullptr) {
    client_.Release(easy_);
    easy_ = nullptr;
  }
}

// ---- Client ----

Client::Client()
    : work_(io_.get_executor()),
      timer_(io_),
      parsers_(std::max(1u, std::thread::hardware_concurrency())) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Client::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Client::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  // libcurl sends no User-Agent unless told; its own product name and
  // version is what goes out. The empty Accept removes libcurl's "*/*".
  user_agent_ = std::string("curl/") + curl_version_info(CURLVERSION_NOW)->version;
  headers_ = curl_slist_append(nullptr, "Accept:");
  proxies_ = ProxySettingsFromEnvironment();
  thread_ = std::thread([this] { io_.run(); });
}

void Client::Start(std::string url, Completion done) {
  FetchLimits limits = CurrentLimits();
  asio::post(io_, [this, url = std::move(url), limits, done = std::move(done)]() mutable {
    auto fetch = std::make_shared<Fetch>(*this, limits, std::move(done));
    fetch->Begin(url);
  });
}

CURL* Client::NewEasy(const Address& address, const std::string& referer) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  const std::string& proxy = address.scheme == "https" ? proxies_.https : proxies_.http;
  curl_easy_setopt(easy, CURLOPT_URL, address.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // followed by Fetch, by its rules
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  // Set even when empty: an empty proxy turns off libcurl's own reading of
  // the environment, which follows other rules.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies_.no_proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A request given up while its host name is still being resolved would
  // otherwise wait for the resolver thread, and so would every other fetch.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  if (!referer.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
  return easy;
}

bool Client::Add(CURL* easy, std::shared_ptr<Fetch> fetch) {
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
  transfers_.emplace(easy, std::move(fetch));
  return true;
}

void Client::Release(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  transfers_.erase(easy);
}

void Client::Parse(std::string body, Clock::time_point due, std::string too_long, Completion done) {
  asio::post(parsers_,
             [body = std::move(body), due, too_long = std::move(too_long), done = std::move(done)] {
               std::optional<PageMetadata> meta = ParseHtmlUntil(body, due);
               if (!meta) {
                 done(Failure(Clock::now() > due ? too_long : "cannot parse the page"));
                 return;
               }
               FetchResult result;
               result.ok = true;
               result.meta = std::move(*meta);
               done(std::move(result));
             });
}

int Client::OnSocket(CURL* easy, curl_socket_t s, int what, void* client, void*) {
  static_cast<Client*>(client)->Watch(easy, s, what);
  return 0;
}

int Client::OnTimer(CURLM*, long timeout_ms, void* client) {
  auto* self = static_cast<Client*>(client);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // libcurl must not be called back from inside its own callback, so even a
  // zero time-out goes through the timer.
  self->timer_.expires_after(milliseconds(timeout_ms));
  self->timer_.async_wait([self](const boost::system::error_code& ec) {
    if (!ec) self->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void Client::Watch(CURL* easy, curl_socket_t s, int what) {
  if (what == CURL_POLL_REMOVE) {
    // libcurl says so before it closes the socket: stop waiting and let go of
    // the descriptor without closing it.
    auto it = sockets_.find(s);
    if (it == sockets_.end()) return;
    it->second->removed = true;
    boost::system::error_code ignored;
    it->second->descriptor.cancel(ignored);
    it->second->descriptor.release();
    sockets_.erase(it);
    return;
  }
  std::shared_ptr<SocketWatch>& watch = sockets_[s];
  if (!watch) {
    watch = std::make_shared<SocketWatch>(io_);
    boost::system::error_code ec;
    watch->descriptor.assign(s, ec);
    if (ec) {
      // Nothing can wait on it: the request ends by its fetch's deadline.
      sockets_.erase(s);
      return;
    }
  }
  watch->wanted = what;
  Arm(s, watch);
  auto transfer = transfers_.find(easy);
  if (transfer != transfers_.end()) transfer->second->OnSocketWanted(s, what);
}

void Client::Arm(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch) {
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                 [this, s, watch](const boost::system::error_code& ec) {
                                   watch->reading = false;
                                   OnReady(s, watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                 });
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 [this, s, watch](const boost::system::error_code& ec) {
                                   watch->writing = false;
                                   OnReady(s, watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                 });
  }
}

void Client::OnReady(curl_socket_t s, const std::shared_ptr<SocketWatch>& watch,
                     const boost::system::error_code& ec, int poll, int select) {
  if (ec || watch->removed || !(watch->wanted & poll)) return;
  Act(s, select);
  if (!watch->removed) Arm(s, watch);
}

void Client::Act(curl_socket_t s, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  DrainMessages();
}

void Client::DrainMessages() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    CURLcode rc = message->data.result;
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    std::shared_ptr<Fetch> fetch = it->second;  // outlives its own release
    fetch->OnTransferDone(rc);
  }
}

// Resumes the caller on its own executor, keeping that executor's event loop
// running while the fetch waits on the client thread.
template <typename Handler>
Completion ResumeOnCaller(Handler handler) {
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
  auto shared = std::make_shared<Handler>(std::move(handler));
  return [executor, shared](FetchResult result) {
    asio::post(executor,
               [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
  };
}

}  // namespace

boost::asio::awaitable<FetchResult> FetchPageMetadata(std::string url) {
  if (url.empty()) co_return Failure("no URL given yet");
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(FetchResult)>(
      [](auto handler, std::string target) {
        Client::Instance().Start(std::move(target), ResumeOnCaller(std::move(handler)));
      },
      asio::use_awaitable, std::move(url));
}

void SetFetchLimitsForTesting(const FetchLimits& next) {
  std::lock_guard<std::mutex> lock(limits_mutex);
  limits_in_force = next;
}

}  // namespace pagemeta

#include "internal/server/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "internal/server/ascii.h"
#include "internal/server/log.h"
#include "internal/server/pool.h"
#include "internal/server/reply.h"
#include "internal/server/request_parser.h"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = [](error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

// Quotes bytes the way Go's %q verb does, for the reading error text.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string HeaderReadError(std::string_view reason, std::string_view received) {
  std::string text = "error when reading request headers: ";
  text += reason;
  text += ". Buffer size=";
  text += std::to_string(received.size());
  text += ", contents: ";
  if (received.size() > 400) {
    AppendQuoted(text, received.substr(0, 200));
    text += "...";
    AppendQuoted(text, received.substr(received.size() - 200));
  } else {
    AppendQuoted(text, received);
  }
  return text;
}

// Gives a pooled object back when the scope ends.
template <typename T>
struct Lease {
  std::unique_ptr<T> obj;
  Lease() = default;
  Lease(const Lease&) = delete;
  ~Lease() { Release(); }
  void Acquire() {
    if (!obj) obj = ObjectPool<T>::Take();
  }
  void Release() {
    if (obj) ObjectPool<T>::Give(std::move(obj));
  }
  T* operator->() const { return obj.get(); }
  T& operator*() const { return *obj; }
};

struct ConnectionCount {
  std::atomic<std::size_t>& active;
  ~ConnectionCount() { active.fetch_sub(1, std::memory_order_relaxed); }
};

}  // namespace

// Bytes read from the socket but not yet consumed by the parser.
struct Server::ReadState {
  Lease<IoBuffer> buf;
  std::size_t have = 0;

  void Consume(std::size_t n) {
    std::memmove(buf->data, buf->data + n, have - n);
    have -= n;
  }
};

namespace {
// A loop is run by exactly one thread: the hint lets Asio skip the hand-over
// of work between threads, while posts from other threads (the database and
// page fetch completions) stay safe.
constexpr int kOneThread = 1;
}  // namespace

Server::Server(Limits limits)
    : limits_(limits),
      loops_([] {
        std::vector<std::unique_ptr<Loop>> loops;
        loops.push_back(std::make_unique<Loop>(kOneThread));
        return loops;
      }()),
      acceptor_(std::make_unique<tcp::acceptor>(*loops_.front())) {}

Server::~Server() {
  Stop();
  // Torn down here, while the rest of the server still exists, and in this
  // order: the listener, then the loops from the first on, as the first holds
  // the pending accept of a socket meant for a later loop.
  acceptor_.reset();
  for (auto& loop : loops_) loop.reset();
}

std::string Server::Listen(const std::string& host, std::uint16_t port) {
  const std::string where = "listen tcp4 " + (host == "0.0.0.0" ? std::string() : host) + ":" +
                            std::to_string(port) + ": ";
  error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return where + "lookup: " + ec.message();
  acceptor_->open(tcp::v4(), ec);
  if (ec) return where + "socket: " + ec.message();
  acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_->bind(tcp::endpoint(address, port), ec);
  if (ec) {
    acceptor_->close();
    return where + "bind: " + ec.message();
  }
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_->close();
    return where + "listen: " + ec.message();
  }
  return {};
}

std::uint16_t Server::port() const { return acceptor_->local_endpoint().port(); }

void Server::Spawn(unsigned threads) {
  if (spawned_) return;
  spawned_ = true;
  while (loops_.size() < threads) loops_.push_back(std::make_unique<Loop>(kOneThread));
  for (auto& loop : loops_) keep_running_.push_back(asio::make_work_guard(*loop));
  RefreshHttpDate();
  asio::co_spawn(*loops_.front(), TickDate(), asio::detached);
  asio::co_spawn(*loops_.front(), Accept(), asio::detached);
}

void Server::Run(unsigned threads) {
  Spawn(threads);
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
  }
  loops_.front()->run();
}

void Server::Start(unsigned threads) {
  Spawn(threads);
  for (auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
}

void Server::Stop() {
  // The listener is closed first, on its loop, and its pending accept comes
  // back cancelled before the loops stop. Left in flight on a closed socket
  // of a loop that never runs again, io_uring's Asio backend would destroy
  // that operation with the loop, after the services it refers to.
  if (!accept_stopped_ && spawned_ && threads_.size() == loops_.size()) {
    accept_stopped_ = true;
    std::future<void> ended = accept_ended_.get_future();
    asio::post(*loops_.front(), [this] {
      error_code ec;
      acceptor_->close(ec);
    });
    ended.wait_for(std::chrono::seconds(10));
  }
  keep_running_.clear();
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

asio::awaitable<void> Server::TickDate() {
  asio::steady_timer timer(*loops_.front());
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    error_code ec;
    co_await timer.async_wait(kNoThrow(ec));
    if (ec) co_return;
    RefreshHttpDate();
  }
}

asio::awaitable<void> Server::Accept() {
  asio::steady_timer backoff(*loops_.front());
  std::size_t next = 0;
  for (;;) {
    // Each connection goes to the next loop in turn, and is served there.
    Loop& loop = *loops_[next];
    error_code ec;
    Socket socket = co_await acceptor_->async_accept(loop, kNoThrow(ec));
    if (!ec) {
      asio::co_spawn(loop, Serve(std::move(socket)), asio::detached);
      next = (next + 1) % loops_.size();
      continue;
    }
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
    // Running out of descriptors or memory is a passing state: wait and go on
    // rather than end the service.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec.value() == ENFILE) {
      backoff.expires_after(std::chrono::milliseconds(20));
      co_await backoff.async_wait(kNoThrow(ec));
      continue;
    }
    LogFatal(ec.message());
  }
  accept_ended_.set_value();
}

namespace {

// Writes `head` then `body` in one gathered write.
asio::awaitable<bool> WriteReply(Socket& socket, std::string_view head, std::string_view body) {
  error_code ec;
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  co_await asio::async_write(socket, bufs, kNoThrow(ec));
  co_return !ec;
}

// The server's own reply, after which the connection ends. A reply to HEAD
// keeps its status and headers, Content-Length included, and drops the body.
asio::awaitable<void> WritePlainAndClose(Socket& socket, int status, std::string_view type,
                                         std::string_view body, bool head = false) {
  std::string out;
  FramePlainReply(status, type, body, out);
  if (head) out.resize(out.size() - body.size());
  co_await WriteReply(socket, out, {});
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

}  // namespace

// Reads one request from `in` and the socket, runs it and writes the reply.
// Everything a request needs lives in this frame rather than in the
// connection's, so that an idle connection holds none of it.
asio::awaitable<bool> Server::ServeRequest(Socket& socket, ReadState& in) {
  error_code ec;
  in.buf.Acquire();
  Lease<RequestContext> ctx;
  ctx.Acquire();
  ctx->Reset();
  RequestParser parser(*ctx, limits_.max_body_bytes);
  // Whether this is a HEAD request, for the server's own replies: known from
  // the request line once it is parsed, else from the first bytes received.
  const auto is_head = [&] {
    if (parser.method_recognised()) return ctx->method_ == Method::kHead;
    return std::string_view(in.buf->data, in.have).starts_with("HEAD ");
  };

  // 1. The request line and headers, which must end within the first 4 KiB.
  bool first_read = true;
  for (;;) {
    if (in.have > 0) {
      const std::size_t n = parser.put(asio::buffer(in.buf->data, in.have), ec);
      if (!ec) {
        in.Consume(n);
        break;
      }
      if (ec == boost::beast::http::error::body_limit) {
        co_await WritePlainAndClose(socket, 413, kPlain, "Request Entity Too Large", is_head());
        co_return false;
      }
      if (ec != boost::beast::http::error::need_more) {
        co_await WritePlainAndClose(
            socket, 400, kPlain,
            HeaderReadError(ec.message(), std::string_view(in.buf->data, in.have)), is_head());
        co_return false;
      }
      if (in.have >= limits_.max_header_bytes) {
        co_await WritePlainAndClose(socket, 431, kPlain, "Request Header Fields Too Large",
                                    is_head());
        co_return false;
      }
    }
    const std::size_t room = std::min(IoBuffer::kSize, limits_.max_header_bytes) - in.have;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(in.buf->data + in.have, room), kNoThrow(ec));
    if (ec) {
      // A peer that leaves between requests is no error.
      if (!(first_read && in.have == 0)) {
        co_await WritePlainAndClose(socket, 502, kPlain, "Bad Gateway", is_head());
      }
      co_return false;
    }
    first_read = false;
    in.have += n;
  }

  // 2. The body, if any: Content-Length or chunked, within the body limit.
  if (!parser.is_done()) {
    const std::string_view expect = ctx->Header("Expect");
    if (EqualsIgnoreCaseAscii(expect, "100-continue") && in.have == 0) {
      co_await WriteReply(socket, "HTTP/1.1 100 Continue\r\n\r\n", {});
    }
    while (!parser.is_done()) {
      if (in.have > 0) {
        const std::size_t n = parser.put(asio::buffer(in.buf->data, in.have), ec);
        in.Consume(n);
        if (ec == boost::beast::http::error::body_limit) {
          co_await WritePlainAndClose(socket, 413, kPlain, "Request Entity Too Large", is_head());
          co_return false;
        }
        if (ec && ec != boost::beast::http::error::need_more) {
          co_await WritePlainAndClose(
              socket, 400, kPlain, "error when reading request body: " + ec.message(), is_head());
          co_return false;
        }
        if (parser.is_done()) break;
        if (n > 0 && in.have > 0) continue;
      }
      // A chunk line or trailer that fills the whole buffer can never be
      // parsed; reading on would read nothing, for ever.
      if (in.have == IoBuffer::kSize) {
        co_await WritePlainAndClose(
            socket, 400, kPlain,
            "error when reading request body: " +
                boost::beast::http::make_error_code(boost::beast::http::error::buffer_overflow)
                    .message(),
            is_head());
        co_return false;
      }
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(in.buf->data + in.have, IoBuffer::kSize - in.have), kNoThrow(ec));
      if (ec) {
        co_await WritePlainAndClose(socket, 502, kPlain, "Bad Gateway", is_head());
        co_return false;
      }
      in.have += n;
    }
  }

  // 3. Multipart forms are parsed while reading, so a broken one never
  //    reaches a handler.
  if (MediaType(ctx->Header("Content-Type")).starts_with("multipart/form-data")) {
    std::string error;
    ctx->multipart_ = ParseMultipartForm(ctx->Header("Content-Type"), ctx->body_, &error);
    if (!ctx->multipart_) {
      co_await WritePlainAndClose(socket, 400, kPlain, error, is_head());
      co_return false;
    }
  }

  // 4. Run the request, or refuse a method token we do not know.
  const bool keep_alive = parser.keep_alive();
  const bool head = parser.method_recognised() && ctx->method_ == Method::kHead;
  if (parser.method_recognised()) {
    co_await router_.Dispatch(*ctx);
  } else {
    ctx->status_ = 400;
    ctx->content_type_ = kPlain;
    ctx->reply_body_ = "Invalid http method";
  }

  // 5. Frame and write the reply.
  ConnectionHeader conn = ConnectionHeader::kNone;
  if (!keep_alive) conn = ConnectionHeader::kClose;
  else if (parser.version() < 11) conn = ConnectionHeader::kKeepAlive;
  Lease<std::string> out;  // reply head; capacity kept across requests
  out.Acquire();
  out->clear();
  const std::string_view body = FrameReply(*ctx, head, conn, *out);
  const bool written = co_await WriteReply(socket, *out, body);
  if (!written || !keep_alive) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
    co_return false;
  }
  co_return true;
}

// Under load, a keep-alive client's next request has often come in by the
// time the loop has served the other connections it had ready. Reading it
// then, without a wait, spares arming the socket's readiness wait and the
// wake-up that follows. False when nothing has come (or the peer left, and
// the socket is closed): the connection then goes idle.
asio::awaitable<bool> Server::ReadEarly(Socket& socket, ReadState& in) {
  co_await asio::post(socket.get_executor(), asio::use_awaitable);
  in.buf.Acquire();
  error_code ec;
  const std::size_t room = std::min(IoBuffer::kSize, limits_.max_header_bytes);
  const std::size_t n = socket.read_some(asio::buffer(in.buf->data, room), ec);
  if (!ec) {
    in.have = n;
    co_return true;
  }
  if (ec != asio::error::would_block) socket.close(ec);
  co_return false;
}

asio::awaitable<void> Server::Serve(Socket socket) {
  ConnectionCount count{active_};
  if (active_.fetch_add(1, std::memory_order_relaxed) >= limits_.max_connections) {
    co_await WritePlainAndClose(
        socket, 503, "text/plain",
        "The connection cannot be served because Server.Concurrency limit exceeded");
    co_return;
  }
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);

  // The whole frame of an idle connection: its socket, the bytes of a next
  // request that came early (pipelining), and the wait.
  ReadState in;
  socket.non_blocking(true, ec);
  for (;;) {
    if (in.have == 0 && !co_await ReadEarly(socket, in)) {
      if (!socket.is_open()) co_return;
      // An idle connection waits without a buffer.
      in.buf.Release();
      co_await socket.async_wait(tcp::socket::wait_read, kNoThrow(ec));
      if (ec) co_return;
    }
    if (!co_await ServeRequest(socket, in)) co_return;
  }
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace server

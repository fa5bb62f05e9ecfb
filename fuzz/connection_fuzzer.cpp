// The whole connection path: an in-process server on 127.0.0.1 with the
// service's cross-origin layer, the login and token-checked profile routes,
// and routes that read bodies, path parameters and query arguments the way
// the handlers do (no storage and no page fetch, so a run is fast and
// touches nothing outside the process). Each input is one TCP connection:
// its bytes are sent, the sending side is shut, and the server must then
// answer and close within a bounded time. A server that stalls, loops or
// replies with anything but HTTP/1.1 replies fails the run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "internal/app/auth/auth.h"
#include "internal/app/auth/middleware.h"
#include "internal/app/auth/settings.h"
#include "internal/app/profile/handlers.h"
#include "internal/models/models.h"
#include "internal/server/cors.h"
#include "internal/server/server.h"

namespace {

using server::Error;
using server::RequestContext;

// A server that neither answers nor closes within this is stalled.
constexpr auto kStallLimit = std::chrono::seconds(5);

boost::asio::awaitable<Error> EchoCategory(RequestContext& ctx) {
  models::Category category;
  if (ctx.ReadBody(category)) co_return server::ReplyError(ctx, 400, "Invalid input");
  co_return ctx.ReplyJson(category);
}

boost::asio::awaitable<Error> EchoBookmark(RequestContext& ctx) {
  models::Bookmark bookmark;
  if (ctx.ReadBody(bookmark)) co_return server::ReplyError(ctx, 400, "Invalid input");
  co_return ctx.ReplyJson(bookmark);
}

boost::asio::awaitable<Error> EchoParams(RequestContext& ctx) {
  co_return ctx.ReplyJson(std::map<std::string, std::string>{
      {"id", std::string(ctx.PathParam("categoryId"))},
      {"sort", ctx.QueryParam("sort", "date")},
  });
}

boost::asio::awaitable<Error> NoContent(RequestContext& ctx) { co_return ctx.ReplyStatus(204); }

boost::asio::awaitable<Error> Failing(RequestContext&) { co_return Error("handler failed", 503); }

std::uint16_t StartServer() {
  // OpenSSL loads its configuration once, keeping error state on the thread
  // that happens to be first; on a server thread that state is lost when the
  // thread ends at exit and would be reported as a leak of this harness.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  auth::SetAuthSettings({"user@example.com", "secret", "fuzz-signing-key"});
  static server::Server app;
  app.Use("/", server::NewCorsLayer(server::CorsSettings{}));
  server::Group api = app.Group("/api");
  api.Sub("/auth").Post("/login", {auth::Login});
  api.Sub("/auth").Get("/profile", {auth::JWTMiddleware(), auth::GetProfile});
  api.Get("/profile", {profile::Get});
  api.Post("/categories", {EchoCategory});
  api.Put("/categories/:id", {EchoCategory});
  api.Delete("/categories/:id", {NoContent});
  api.Post("/bookmarks", {EchoBookmark});
  api.Get("/categories/:categoryId/bookmarks", {EchoParams});
  api.Get("/fail", {Failing});
  if (std::string err = app.Listen("127.0.0.1", 0); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    std::abort();
  }
  app.Start(1);
  return app.port();
}

[[noreturn]] void Stalled(const char* what) {
  std::fprintf(stderr, "server stalled: %s\n", what);
  std::abort();
}

// Sends `request`, half-closes, and reads until the server closes.
std::string Exchange(std::uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    std::abort();
  }
  std::string received;
  bool sending = true;
  const auto deadline = std::chrono::steady_clock::now() + kStallLimit;
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) Stalled(sending ? "does not read" : "neither answers nor closes");
    // libFuzzer's own timer interrupts waits once a second.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
      // The server may close before reading everything (a refused request).
      if (request.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) received.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Everything has been read: reset rather than leave a TIME_WAIT port per input.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return received;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint16_t port = StartServer();
  const std::string received =
      Exchange(port, std::string_view(reinterpret_cast<const char*>(data), size));
  // Whatever arrived must be replies; "100 Continue" is one too.
  if (!received.empty() && !received.starts_with("HTTP/1.1 ")) {
    std::fprintf(stderr, "not an HTTP/1.1 reply: %.80s\n", received.c_str());
    std::abort();
  }
  return 0;
}

// Server: the HTTP/1.1 listener and its connection tasks.
//
// Each serving thread runs an event loop (io_context) of its own. The first
// loop also runs the listener, which hands accepted connections to the loops
// in turn; a connection then stays on its loop for life, so that serving it
// needs no lock and no hand-over between threads. Each connection is one
// coroutine that reads a request, runs it through the router, writes the reply
// and loops while the connection is kept alive. Read and write buffers (4 KiB)
// and request contexts come from pools; an idle connection holds neither.
//
// Thread-safety: routes are registered before Listen and are read-only while
// serving. Run/Start/Stop are called from one controlling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/server/router.h"

namespace server {

struct Limits {
  std::size_t max_header_bytes = 4096;        // request line and headers together
  std::uint64_t max_body_bytes = 4194304;     // declared or chunked
  std::size_t max_connections = 262144;
};

// A connection's socket, bound to the loop that serves it. (A concrete
// executor rather than any_io_executor keeps an idle connection smaller.)
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class Server {
 public:
  explicit Server(Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  void Use(std::string_view prefix, Handler layer) { router_.Use(prefix, {std::move(layer)}); }
  server::Group Group(std::string prefix) { return server::Group(router_, std::move(prefix)); }

  // Binds TCP over IPv4 to host:port ("0.0.0.0", 3000; port 0 picks a free one).
  // Returns an empty text on success, else the failure as
  // "listen tcp4 HOST:PORT: STEP: REASON".
  std::string Listen(const std::string& host, std::uint16_t port);
  std::uint16_t port() const;

  // Serves on `threads` threads, including the calling one, until Stop.
  void Run(unsigned threads);
  // Serves on `threads` background threads; returns at once.
  void Start(unsigned threads);
  // Stops serving and joins the background threads.
  void Stop();

  // The loop of the listener and the Date timer.
  boost::asio::io_context& io_context() { return *loops_.front(); }
  std::size_t active_connections() const { return active_.load(std::memory_order_relaxed); }

 private:
  struct ReadState;

  using Loop = boost::asio::io_context;
  using WorkGuard = boost::asio::executor_work_guard<Loop::executor_type>;

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> Serve(Socket socket);
  // One request of a connection; false when the connection is to end.
  boost::asio::awaitable<bool> ServeRequest(Socket& socket, ReadState& in);
  boost::asio::awaitable<bool> ReadEarly(Socket& socket, ReadState& in);
  boost::asio::awaitable<void> TickDate();
  // Makes `threads` loops (at least one) and starts the listener and the timer.
  void Spawn(unsigned threads);

  Limits limits_;
  Router router_;
  std::vector<std::unique_ptr<Loop>> loops_;  // one per serving thread; never empty
  std::vector<WorkGuard> keep_running_;       // a loop without connections waits for one
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // on the first loop
  std::atomic<std::size_t> active_{0};
  std::vector<std::thread> threads_;
  bool spawned_ = false;
  std::promise<void> accept_ended_;  // set when Accept has returned
  bool accept_stopped_ = false;      // Stop has closed the listener
};

// Raises the soft limit of open files to the hard limit, so that the
// connection limit rather than the descriptor limit is what clients meet.
void RaiseOpenFileLimit();

}  // namespace server

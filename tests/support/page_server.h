// A small web server on 127.0.0.1 that serves fixed pages by path and counts
// the requests it receives, for tests of the bookmark page fetch. A path that
// was never set is held open without an answer (a silent server).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// One accept thread hands each connection to a worker thread of its own; pages_, delays_, held_
// and workers_ are shared between them and guarded by mu_.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero from the zeroed address, so the kernel picks a free port, which
    // getsockname reads back below.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1024);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts only after port_ is set, so Url is usable as soon as the constructor
    // returns.
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~PageServer() {
    // Shutting down the listening socket makes the blocked accept fail, which ends AcceptLoop so
    // the join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::lock_guard lock(mu_);
    // Closing the held connections lets their clients see the end of a silent request.
    for (int c : held_) ::close(c);
    for (auto& t : workers_) t.join();
  }

  // Serves `body` at `path` with the given Content-Type (none when empty).
  void Page(const std::string& path, const std::string& body,
            const std::string& content_type = "text/html; charset=utf-8", int status = 200,
            int delay_ms = 0) {
    std::lock_guard lock(mu_);
    // Calling Page again for the same path replaces both its reply and its delay.
    delays_[path] = delay_ms;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    // Content-Length plus Connection: close tell the client where the body ends.
    pages_[path] = head + "Content-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      // Workers are added under mu_ because the destructor reads workers_.
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  void Serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(c);
        return;
      }
      req.append(buf, static_cast<std::size_t>(n));
    }
    // Counted once the whole head arrives and before the path lookup, so held requests count too;
    // a client that closes early is not counted.
    ++requests_;
    const std::size_t sp = req.find(' ');
    // For "GET /a HTTP/1.1", sp is 3 and the next space is at 6, so the length is 2 and path is
    // "/a".
    const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    std::string reply;
    int delay = 0;
    {
      std::lock_guard lock(mu_);
      auto it = pages_.find(path);
      if (it == pages_.end()) {
        held_.push_back(c);  // never answered; closed when the server ends
        return;
      }
      reply = it->second;
      delay = delays_[path];
    }
    // The sleep happens outside mu_, so a delayed page does not stall other requests.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, int> delays_;
  std::vector<int> held_;
  std::vector<std::thread> workers_;
};

}  // namespace testing_support

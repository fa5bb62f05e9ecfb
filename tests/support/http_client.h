// A raw HTTP/1.1 client for tests: sends exact bytes and reads replies byte for
// byte, so framing, header order and connection handling can be asserted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct Reply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  std::string raw_head;  // status line and headers, up to the blank line

  // The first header `name` (exact case), or nullopt.
  std::optional<std::string> Get(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    return names;
  }
};

class Connection {
 public:
  explicit Connection(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("connect failed");
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one reply. For replies to HEAD pass head=true (no body is read).
  // Throws when the connection closes before a whole reply arrived.
  Reply Read(bool head = false, int timeout_ms = 10000) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill(timeout_ms);
    r.raw_head = buf_.substr(0, end + 2);
    std::string_view h = std::string_view(buf_).substr(0, end + 2);
    std::size_t eol = h.find("\r\n");
    r.status_line = std::string(h.substr(0, eol));
    r.status = std::stoi(r.status_line.substr(9, 3));
    h.remove_prefix(eol + 2);
    while (!h.empty()) {
      eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      const std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      h.remove_prefix(eol + 2);
    }
    buf_.erase(0, end + 4);
    std::size_t length = 0;
    if (auto cl = r.Get("Content-Length"); cl && !head && r.status != 204 && r.status != 100) {
      length = std::stoul(*cl);
    }
    while (buf_.size() < length) Fill(timeout_ms);
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  Reply RoundTrip(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }

  // True when the server closed the connection (reads EOF) within the timeout.
  bool ClosedByPeer(int timeout_ms = 2000) {
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

  // Bytes that arrived beyond the replies read so far.
  std::string& pending() { return buf_; }

  int fd() const { return fd_; }

 private:
  void Fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("timed out waiting for reply");
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed before a whole reply");
    buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
inline Reply Exchange(std::uint16_t port, std::string_view request, bool head = false) {
  Connection c(port);
  return c.RoundTrip(request, head);
}

}  // namespace testing_support

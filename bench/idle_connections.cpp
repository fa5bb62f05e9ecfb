// Opens many connections to a local HTTP server, sends one request on each and
// holds them all open, so that what the server spends per open connection can
// be read from outside (its resident memory, or how its other clients fare).
//
// Usage:
//   idle_connections --port P --connections N [--method M] [--path P]
//                    [--body JSON] [--no-wait] [--hold SECONDS] [--ready-file F]
//
// By default each connection sends GET --path and reads the whole reply, so it
// is left idle and kept alive. With --no-wait the reply is not awaited: the
// request stays in progress on the server. Once every connection is open the
// tool prints, and writes to the ready file (atomically),
//   opened=N replied=R failed=F
// then holds the connections until --hold seconds (default 60) have passed or
// it is killed. Only 127.0.0.1 is ever contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

struct Options {
  int port = 3000;
  int connections = 100;
  std::string method = "GET";
  std::string path = "/api/categories";
  std::string body;
  bool wait_reply = true;
  int hold_seconds = 60;
  std::string ready_file;
};

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--no-wait") {
      o->wait_reply = false;
    } else if (arg == "--port" && has_value) {
      o->port = std::atoi(argv[++i]);
    } else if (arg == "--connections" && has_value) {
      o->connections = std::atoi(argv[++i]);
    } else if (arg == "--method" && has_value) {
      o->method = argv[++i];
    } else if (arg == "--path" && has_value) {
      o->path = argv[++i];
    } else if (arg == "--body" && has_value) {
      o->body = argv[++i];
    } else if (arg == "--hold" && has_value) {
      o->hold_seconds = std::atoi(argv[++i]);
    } else if (arg == "--ready-file" && has_value) {
      o->ready_file = argv[++i];
    } else {
      return false;
    }
  }
  return o->port > 0 && o->connections > 0 && o->hold_seconds >= 0;
}

std::string BuildRequest(const Options& o) {
  std::string req = o.method + " " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!o.body.empty()) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(o.body.size()) +
           "\r\n";
  }
  req += "\r\n";
  req += o.body;
  return req;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply framed by Content-Length (the server under test always
// sends one, or none for 204).
bool ReadReply(int fd) {
  std::string in;
  char buf[4096];
  std::size_t need = std::string::npos;
  for (int reads = 0; reads < 1024; ++reads) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const std::size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::size_t length = 0;
      const std::size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      need = end + 4 + length;
    }
    if (in.size() >= need) return true;
  }
  return false;
}

// A connected socket with the request sent, or -1.
int Open(const Options& o, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const timeval timeout{5, 0};  // no single step may hang the run
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !SendAll(fd, request)) {
    close(fd);
    return -1;
  }
  return fd;
}

void WriteReadyFile(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s --port P --connections N [--method M] [--path P] [--body JSON] "
                 "[--no-wait] [--hold SECONDS] [--ready-file F]\n",
                 argv[0]);
    return 2;
  }
  const std::string request = BuildRequest(o);
  std::vector<int> open;
  open.reserve(static_cast<std::size_t>(o.connections));
  int replied = 0;
  int failed = 0;
  for (int i = 0; i < o.connections; ++i) {
    const int fd = Open(o, request);
    if (fd < 0) {
      ++failed;
      continue;
    }
    if (o.wait_reply) {
      if (!ReadReply(fd)) {
        ++failed;
        close(fd);
        continue;
      }
      ++replied;
    }
    open.push_back(fd);
  }
  const std::string line = "opened=" + std::to_string(open.size()) +
                           " replied=" + std::to_string(replied) +
                           " failed=" + std::to_string(failed) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  WriteReadyFile(o.ready_file, line);
  std::this_thread::sleep_for(std::chrono::seconds(o.hold_seconds));
  for (int fd : open) close(fd);
  return 0;
}

// A page server that never answers: it accepts TCP connections on 127.0.0.1
// and holds them without reading or writing, so that every page fetch aimed
// at it waits until the fetch's own time limit.
//
// Usage: silent_server PORT SECONDS
// Exits after SECONDS. Holds at most 20,000 connections; later ones are
// closed at once.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT SECONDS\n", argv[0]);
    return 2;
  }
  constexpr std::size_t kMaxHeld = 20000;
  const int port = std::atoi(argv[1]);
  const auto lifetime = std::chrono::seconds(std::atoi(argv[2]));

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4096) != 0) {
    std::perror("silent_server");
    return 1;
  }

  std::vector<int> held;
  const auto deadline = std::chrono::steady_clock::now() + lifetime;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    if (held.size() < kMaxHeld) {
      held.push_back(fd);
    } else {
      close(fd);
    }
  }
  for (int fd : held) close(fd);
  close(listener);
  return 0;
}

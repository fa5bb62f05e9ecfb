// The real binary on port 3000: banner, start-up failures, IPv4 only. These
// tests hold a lock so they run one at a time, and each first checks that the
// port is free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

namespace {

namespace fs = std::filesystem;

// A listening socket on 0.0.0.0:3000, or -1 when the port is taken.
int ListenOn3000() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3000);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Port3000Free() {
  const int fd = ListenOn3000();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

fs::path TempDir() {
  char tmpl[] = "/tmp/bookmarks-e2e-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// The service started in `dir`, its output read through pipes or a terminal.
class Process {
 public:
  Process(const fs::path& dir, std::vector<std::string> env, bool terminal = false) {
    int out[2], err[2];
    if (pipe(err) != 0) throw std::runtime_error("pipe");
    if (terminal) {
      pid_ = forkpty(&out_fd_, nullptr, nullptr, nullptr);
    } else {
      if (pipe(out) != 0) throw std::runtime_error("pipe");
      pid_ = fork();
      if (pid_ == 0) dup2(out[1], STDOUT_FILENO);
    }
    if (pid_ == 0) {
      dup2(err[1], STDERR_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(127);
      clearenv();
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      execl(BOOKMARKS_BINARY, "bookmarks", nullptr);
      _exit(127);
    }
    if (!terminal) {
      close(out[1]);
      out_fd_ = out[0];
    }
    close(err[1]);
    err_fd_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Reads standard output until it holds `marker` or `ms` pass.
  std::string ReadStdoutUntil(const std::string& marker, int ms = 20000) {
    return ReadUntil(out_fd_, stdout_, marker, ms);
  }

  // Waits for the process to end; returns its exit status.
  int Wait() {
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        std::string ignored;
        ReadUntil(err_fd_, stderr_, "\n", 2000);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -2;
  }
  const std::string& stderr_text() const { return stderr_; }
  pid_t pid() const { return pid_; }

 private:
  static std::string ReadUntil(int fd, std::string& acc, const std::string& marker, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (acc.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      acc.append(buf, static_cast<std::size_t>(n));
    }
    return acc;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool exited_ = false;
  std::string stdout_, stderr_;
};

const std::regex kFatalLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n$)");

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Port3000Free()) << "port 3000 is in use by another program"; }
};

TEST_F(BinaryTest, ServesOnIpv4WithBanner) {
  const fs::path dir = TempDir();
  Process p(dir, {"PATH=/usr/bin:/bin", "TERM=xterm"});
  const std::string banner = p.ReadStdoutUntil("PID");
  EXPECT_NE(banner.find("http://127.0.0.1:3000"), std::string::npos) << banner;
  EXPECT_NE(banner.find("(bound on host 0.0.0.0 and port 3000)"), std::string::npos);
  EXPECT_TRUE(std::regex_search(banner, std::regex(R"(Handlers \.+ 17 )"))) << banner;
  EXPECT_TRUE(std::regex_search(banner, std::regex(R"(Processes \.+ 1 )")));
  EXPECT_TRUE(std::regex_search(banner, std::regex(R"(Prefork \.+ Disabled)")));
  EXPECT_TRUE(std::regex_search(banner, std::regex("PID \\.+ " + std::to_string(p.pid()))));
  EXPECT_EQ(banner.find('\x1b'), std::string::npos) << "no colours when stdout is a pipe";
  EXPECT_TRUE(fs::exists(dir / "bookmarks.db"));

  testing_support::Reply r = testing_support::Exchange(3000, "GET /api/categories HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");

  const int fd6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_port = htons(3000);
  addr6.sin6_addr = in6addr_loopback;
  EXPECT_NE(::connect(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6), 0);
  ::close(fd6);
}

TEST_F(BinaryTest, BannerColoursOnlyOnATerminalThatWantsThem) {
  struct Case {
    std::vector<std::string> env;
    bool coloured;
  } cases[] = {
      {{"TERM=xterm"}, true},
      {{"TERM=dumb"}, false},
      {{"TERM=xterm", "NO_COLOR=1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    Process p(TempDir(), c.env, /*terminal=*/true);
    const std::string banner = p.ReadStdoutUntil("PID");
    ASSERT_NE(banner.find("PID"), std::string::npos);
    EXPECT_EQ(banner.find('\x1b') != std::string::npos, c.coloured);
  }
}

TEST_F(BinaryTest, PortTakenIsFatalAfterTheDatabaseExists) {
  const int blocker = ListenOn3000();
  ASSERT_GE(blocker, 0);
  const fs::path dir = TempDir();
  Process p(dir, {});
  EXPECT_EQ(p.Wait(), 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(p.stderr_text(), m, kFatalLine)) << p.stderr_text();
  EXPECT_TRUE(m[1].str().starts_with("failed to listen: listen tcp4 :3000: bind: ")) << m[1];
  EXPECT_TRUE(fs::exists(dir / "bookmarks.db"));
  ::close(blocker);
}

TEST_F(BinaryTest, UnusableDatabaseIsFatal) {
  struct Case {
    std::string what;
    std::string message;
  } cases[] = {
      {"garbage", "sqlite3: file is not a database"},
      {"directory", "sqlite3: unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = TempDir();
    if (c.what == "garbage") {
      std::ofstream(dir / "bookmarks.db") << std::string(8192, 'x');
    } else {
      fs::create_directory(dir / "bookmarks.db");
    }
    Process p(dir, {});
    EXPECT_EQ(p.Wait(), 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.stderr_text(), m, kFatalLine)) << p.stderr_text();
    EXPECT_EQ(m[1], c.message);
    EXPECT_TRUE(Port3000Free());
  }
}

}  // namespace

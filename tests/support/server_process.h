// The whole service (the route table of main.cpp) in a child process of its
// own, on an ephemeral 127.0.0.1 port, with a database file the test names:
// for tests that kill the service, restart it on the same file, watch its
// descriptors and memory, or change what its file system allows.
//
// The child is forked, not executed anew, so it must start from a process
// with no other threads: create ServerProcess before starting client threads
// (the tests here join theirs before they restart a server).
//
// Thread-safety: one ServerProcess is driven by one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "internal/app/auth/settings.h"
#include "internal/database/database.h"
#include "internal/server/server.h"

void RegisterRoutes(server::Server& app);  // main.cpp

namespace testing_support {

class ServerProcess {
 public:
  // Starts the child on the database file `database` and waits (bounded)
  // until it listens. `before_start` runs in the child before the database
  // is opened (to drop privileges and the like); when it returns false the
  // child ends. Throws with the child's failure text when it cannot start.
  explicit ServerProcess(const std::string& database,
                         const std::function<bool()>& before_start = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      Serve(database, before_start, fds[1]);
    }
    ::close(fds[1]);
    std::string report;
    pollfd p{fds[0], POLLIN, 0};
    char buf[512];
    ssize_t n;
    while (::poll(&p, 1, 30000) > 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) {
      report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (report.starts_with("port ")) {
      port_ = static_cast<std::uint16_t>(std::stoi(report.substr(5)));
      return;
    }
    Kill();
    throw std::runtime_error("server process did not start: " + report);
  }

  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Sends `signal` and waits for the child to end. Returns its wait status.
  int Kill(int signal = SIGKILL) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // True while the child has not ended.
  bool Running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Descriptors the child has open.
  std::size_t OpenFiles() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
      ++n;
    }
    return n;
  }

  // The child's resident memory in KiB.
  std::size_t ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        std::size_t kib = 0;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 20, '\n');
    }
    return 0;
  }

 private:
  // The child: reports "port N" or the failure on `report`, then serves
  // until it is killed.
  [[noreturn]] static void Serve(const std::string& database,
                                 const std::function<bool()>& before_start, int report) {
    const auto fail = [report](const std::string& why) {
      const std::string text = "error " + why;
      (void)!::write(report, text.data(), text.size());
      ::_exit(1);
    };
    if (before_start && !before_start()) fail("before_start refused");
    if (database::Error err = database::InitDB(database)) fail(err.text);
    auth::SetAuthSettings({"user@example.com", "correct horse", "test-signing-key"});
    server::RaiseOpenFileLimit();
    server::Server app;
    RegisterRoutes(app);
    if (std::string err = app.Listen("127.0.0.1", 0); !err.empty()) fail(err);
    const std::string text = "port " + std::to_string(app.port());
    (void)!::write(report, text.data(), text.size());
    ::close(report);
    app.Run(2);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support

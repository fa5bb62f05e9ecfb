// An in-process server on an ephemeral 127.0.0.1 port, for tests that register
// their own routes or the service's.
#pragma once

#include <stdexcept>
#include <string>

#include "internal/server/server.h"

namespace testing_support {

class TestServer {
 public:
  explicit TestServer(server::Limits limits = {}) : server_(limits) {}
  ~TestServer() { server_.Stop(); }

  server::Server& operator*() { return server_; }
  server::Server* operator->() { return &server_; }

  // Binds and serves on two threads.
  std::uint16_t Start() {
    if (std::string err = server_.Listen("127.0.0.1", 0); !err.empty()) {
      throw std::runtime_error(err);
    }
    server_.Start(2);
    return server_.port();
  }

 private:
  server::Server server_;
};

}  // namespace testing_support

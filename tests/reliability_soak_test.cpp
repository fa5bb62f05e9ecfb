// A bounded soak: mixed traffic on 64 keep-alive connections beside 10,000
// idle ones, against the service in a process of its own. Every reply must
// have its expected status; afterwards the service holds as many descriptors
// as before the traffic and still answers on the idle connections, and its
// resident memory stays flat after a warm-up.
//
// BOOKMARKS_SOAK_SECONDS sets the length of the traffic (default 15 s; run it
// by hand for a few minutes). The figures are printed at the end.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/server_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BOOKMARKS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BOOKMARKS_SANITIZED 1
#endif
#endif

namespace {

using testing_support::Connection;
using testing_support::Reply;
using testing_support::ServerProcess;
using Clock = std::chrono::steady_clock;

constexpr int kActive = 64;
constexpr int kIdle = 10000;
// A worker reconnects after this many rounds, so connections come and go too.
constexpr int kRoundsPerConnection = 40;

int SoakSeconds() {
  const char* s = std::getenv("BOOKMARKS_SOAK_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 15;
}

// Room for the idle connections on both ends, which the forked service
// inherits. Returns false when the limit cannot be raised far enough.
bool RaiseOpenFiles(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < want) lim.rlim_max = want;
  lim.rlim_cur = lim.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &lim) == 0 ||
         (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want);
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& json = "", const std::string& headers = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: soak\r\n" + headers;
  if (!json.empty() || method == "POST" || method == "PUT") {
    req += std::string("Content-Type: application/json\r\nContent-Length: ") + std::to_string(json.size()) +
           "\r\n";
  }
  return req + "\r\n" + json;
}

struct Tally {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> unexpected{0};
  std::mutex mu;
  std::vector<std::string> samples;  // the first few unexpected replies

  void Unexpected(const std::string& what) {
    ++unexpected;
    std::lock_guard lock(mu);
    if (samples.size() < 10) samples.push_back(what);
  }
};

// One worker: rounds of the service's requests on one keep-alive connection,
// each round leaving no rows behind, until `stop`.
class Worker {
 public:
  Worker(std::uint16_t port, int id, Tally* tally) : port_(port), id_(id), tally_(tally) {}

  void Run(const std::atomic<bool>& stop) {
    for (int round = 0; !stop; ++round) {
      try {
        if (round % kRoundsPerConnection == 0) conn_ = std::make_unique<Connection>(port_);
        Round(round);
      } catch (const std::exception& e) {
        tally_->Unexpected(std::string("worker ") + std::to_string(id_) + ": " + e.what());
        conn_.reset();
        round = -1;  // reconnect
      }
    }
  }

 private:
  Reply Expect(int status, const std::string& request, bool head = false) {
    const Reply r = conn_->RoundTrip(request, head);
    ++tally_->requests;
    if (r.status != status) {
      tally_->Unexpected(request.substr(0, request.find('\r')) + " -> " + r.status_line + " " +
                         r.body.substr(0, 200));
    }
    return r;
  }

  void Round(int round) {
    const std::string alias = std::string("w") + std::to_string(id_) + std::string("r") + std::to_string(round);
    if (token_.empty()) {
      const Reply login = Expect(
          200, Request("POST", "/api/auth/login",
                       R"({"email":"user@example.com","password":"correct horse"})"));
      token_ = std::string(boost::json::parse(login.body).at("token").as_string());
    }
    const Reply created =
        Expect(200, Request("POST", "/api/categories", R"({"name":"soak","alias":")" + alias + "\"}"));
    const std::string id = std::to_string(boost::json::parse(created.body).at("id").as_int64());
    // An empty URL fails its page fetch at once: no traffic leaves the machine.
    Expect(200, Request("POST", "/api/bookmarks", R"({"category_id":)" + id + R"(,"url":""})"));
    Expect(200, Request("GET", "/api/categories/" + id + "/bookmarks?sort=title"));
    Expect(200, Request("PUT", "/api/categories/" + id, R"({"name":"renamed","alias":")" + alias + "\"}"));
    Expect(200, Request("GET", "/api/categories"));
    Expect(200, Request("GET", "/api/auth/profile", "", "Authorization: Bearer " + token_ + "\r\n"));
    Expect(200, Request("HEAD", "/api/profile"), true);
    Expect(401, Request("POST", "/api/auth/login", R"({"email":"x","password":"y"})"));
    Expect(400, Request("POST", "/api/categories", R"({"name":)"));
    Expect(404, Request("GET", "/nope"));
    Expect(204, Request("OPTIONS", "/api/categories", "",
                        "Origin: http://app.test\r\nAccess-Control-Request-Method: PUT\r\n"));
    Expect(204, Request("DELETE", "/api/categories/" + id));
  }

  std::uint16_t port_;
  int id_;
  Tally* tally_;
  std::unique_ptr<Connection> conn_;
  std::string token_;
};

struct Figures {
  std::size_t fd_idle = 0, fd_max = 0, fd_after = 0;
  std::size_t rss_start = 0, rss_warm = 0, rss_max = 0, rss_end = 0;  // KiB
};

TEST(Soak, MixedTrafficBesideIdleConnections) {
  if (!RaiseOpenFiles(kIdle + kActive + 1024)) {
    GTEST_SKIP() << "cannot raise the open-file limit to hold " << kIdle << " connections";
  }
  char tmpl[] = "/tmp/bookmarks-soak-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ServerProcess server(dir + "/bookmarks.db");
  Figures f;
  f.rss_start = server.ResidentKiB();

  // 1. The idle connections, each after one request, so the service has
  //    served them and now holds them open without work.
  std::vector<std::unique_ptr<Connection>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_EQ(idle.back()->RoundTrip(Request("GET", "/api/profile")).status, 200);
  }
  f.fd_idle = server.OpenFiles();
  ASSERT_GE(f.fd_idle, static_cast<std::size_t>(kIdle));

  // 2. Mixed traffic for the set time, sampling the service once a second.
  const int seconds = SoakSeconds();
  const auto warm_until = Clock::now() + std::chrono::seconds(std::max(3, seconds / 3));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kActive; ++i) {
    threads.emplace_back([&, i] { Worker(server.port(), i, &tally).Run(stop); });
  }
  bool warm = false;
  while (Clock::now() < end && server.Running()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t rss = server.ResidentKiB();
    f.fd_max = std::max(f.fd_max, server.OpenFiles());
    if (!warm && Clock::now() >= warm_until) {
      warm = true;
      f.rss_warm = rss;
    }
    if (warm) f.rss_max = std::max(f.rss_max, rss);
  }
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(server.Running()) << "the service ended during the soak";
  f.rss_end = server.ResidentKiB();

  // 3. The active connections are gone: the service closes them on its own
  //    time, so wait (bounded) for its descriptors to settle. One-off
  //    resources (the pool's second idle database connection) may remain.
  constexpr std::size_t kSlack = 8;
  const auto settle = Clock::now() + std::chrono::seconds(20);
  while ((f.fd_after = server.OpenFiles()) > f.fd_idle + kSlack && Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  const double rate = static_cast<double>(tally.requests) / seconds;
  std::printf(
      "soak: %d s, %llu requests (%.0f/s) on %d connections beside %d idle, %llu unexpected\n"
      "soak: service descriptors %zu idle, %zu at most, %zu after\n"
      "soak: service resident KiB %zu at start, %zu after warm-up, %zu at most, %zu at end\n",
      seconds, static_cast<unsigned long long>(tally.requests.load()), rate, kActive, kIdle,
      static_cast<unsigned long long>(tally.unexpected.load()), f.fd_idle, f.fd_max, f.fd_after,
      f.rss_start, f.rss_warm, f.rss_max, f.rss_end);
  RecordProperty("requests", std::to_string(tally.requests.load()));
  RecordProperty("rss_warm_kib", std::to_string(f.rss_warm));
  RecordProperty("rss_end_kib", std::to_string(f.rss_end));

  EXPECT_EQ(tally.unexpected, 0u) << ::testing::PrintToString(tally.samples);
  EXPECT_GT(tally.requests, 0u);
  EXPECT_LE(f.fd_after, f.fd_idle + kSlack) << "descriptors grew";
  // The idle connections were kept and still answer.
  for (std::size_t i = 0; i < idle.size(); i += 500) {
    EXPECT_EQ(idle[i]->RoundTrip(Request("GET", "/api/profile")).status, 200) << "idle " << i;
  }
#ifndef BOOKMARKS_SANITIZED
  // A leak of even a few hundred bytes per request shows at this rate;
  // allocator noise stays far below the bound. (Sanitizers hold freed memory
  // in quarantine, so their figures are reported but not judged.)
  const std::size_t bound = f.rss_warm + std::max<std::size_t>(f.rss_warm / 4, 32 * 1024);
  EXPECT_LE(f.rss_max, bound) << "resident memory grew after warm-up";
#endif
  idle.clear();
  server.Kill();
  std::filesystem::remove_all(dir);
}

}  // namespace

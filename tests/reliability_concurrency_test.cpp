// The in-process service under concurrent clients (run under ThreadSanitizer
// too): writers, readers, pipelining clients and clients that give up halfway
// all at once. Every acknowledged write is there afterwards, pipelined replies
// come back in request order, and once the clients are gone the server holds
// no connection.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/app_server.h"

namespace {

using testing_support::Connection;
using testing_support::Reply;
using Clock = std::chrono::steady_clock;

std::string Post(const std::string& target, const std::string& json) {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n" +
         std::string("Content-Length: ") + std::to_string(json.size()) + "\r\n\r\n" + json;
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string CategoryJson(const std::string& alias) {
  return R"({"name":"c","alias":")" + alias + "\"}";
}

std::int64_t IdOf(const Reply& r) { return boost::json::parse(r.body).at("id").as_int64(); }

// The service's routes on a server whose connection count the test can see.
class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::TestDatabasePath();
    testing_support::RawSql(
        "DELETE FROM bookmarks; DELETE FROM categories; DELETE FROM sqlite_sequence;");
    RegisterRoutes(*server_);
    port_ = server_.Start();
  }

  // Waits (bounded) until the server serves no connection.
  bool ConnectionsDrained() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (server_->active_connections() != 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_->active_connections() == 0;
  }

  std::set<std::string> ListedAliases() {
    const Reply r = testing_support::Exchange(port_, Get("/api/categories"));
    EXPECT_EQ(r.status, 200);
    std::set<std::string> aliases;
    const boost::json::value list = boost::json::parse(r.body);
    for (const auto& v : list.as_array()) aliases.insert(std::string(v.at("alias").as_string()));
    return aliases;
  }

  testing_support::TestServer server_;
  std::uint16_t port_ = 0;
};

// Ways a client can leave a request unfinished: the server must let each go
// without a reply it cannot deliver and without keeping the connection.
const std::string kAbandoned[] = {
    "",                                                  // connects and leaves
    "POST /api/categories HTTP/1.1\r\nHost: t\r\nCont",  // inside the header
    "POST /api/categories HTTP/1.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 100\r\n\r\n{\"name\":",              // inside the body
    "POST /api/categories HTTP/1.1\r\nContent-Type: application/json\r\n"
    "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"nam",      // inside a chunk
    "GET /api/categories HTTP/1.1\r\n\r\n",              // leaves before the reply is read
};

TEST_F(ConcurrencyTest, MixedClientsKeepEveryAcknowledgedWrite) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  std::atomic<bool> writers_done{false};
  std::vector<std::vector<std::string>> kept(kWriters);
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  // Writers: create two categories, delete one, keep the other.
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Connection c(port_);
      for (int i = 0; i < kRounds; ++i) {
        const std::string keep = std::string("w") + std::to_string(w) + std::string("k") + std::to_string(i);
        const std::string drop = std::string("w") + std::to_string(w) + std::string("d") + std::to_string(i);
        const Reply a = c.RoundTrip(Post("/api/categories", CategoryJson(keep)));
        const Reply b = c.RoundTrip(Post("/api/categories", CategoryJson(drop)));
        if (a.status != 200 || b.status != 200) {
          ++failures;
          continue;
        }
        kept[w].push_back(keep);
        const Reply d = c.RoundTrip(std::string("DELETE /api/categories/") + std::to_string(IdOf(b)) +
                                    " HTTP/1.1\r\nHost: t\r\n\r\n");
        if (d.status != 204) ++failures;
      }
    });
  }
  // Readers and clients that give up, until the writers are done.
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; !writers_done; ++i) {
        // Paced, so that the writers rather than a polling reader set the pace.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (r % 2 == 0) {
          if (testing_support::Exchange(port_, Get("/api/categories")).status != 200) ++failures;
          continue;
        }
        Connection c(port_);
        c.Send(kAbandoned[i % std::size(kAbandoned)]);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  writers_done = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(failures, 0);
  std::set<std::string> expected;
  for (const auto& list : kept) expected.insert(list.begin(), list.end());
  EXPECT_EQ(ListedAliases(), expected);
  EXPECT_TRUE(ConnectionsDrained()) << server_->active_connections() << " connections left";
}

TEST_F(ConcurrencyTest, PipelinedRequestsAnswerInOrder) {
  constexpr int kClients = 8;
  constexpr int kDepth = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      // Writes (run on the storage pool) and reads (answered at once)
      // alternate in one burst; the replies must still come in order.
      std::string burst;
      for (int i = 0; i < kDepth; ++i) {
        burst += i % 2 == 0 ? Post("/api/categories", CategoryJson(std::string("p") + std::to_string(t) + "-" +
                                                                    std::to_string(i)))
                            : Get("/api/profile");
      }
      Connection c(port_);
      c.Send(burst);
      for (int i = 0; i < kDepth; ++i) {
        const Reply r = c.Read();
        const bool write = i % 2 == 0;
        const std::string want = write ? std::string("\"alias\":\"p") + std::to_string(t) + "-" + std::to_string(i) + "\""
                                       : "\"name\"";
        if (r.status != 200 || r.body.find(want) == std::string::npos ||
            (!write && r.body.find("alias") != std::string::npos)) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ListedAliases().size(), static_cast<std::size_t>(kClients * kDepth / 2));
  EXPECT_TRUE(ConnectionsDrained());
}

}  // namespace

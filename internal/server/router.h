// Router: the route table and the walk that runs a request through it.
//
// Routes are registered before the server starts and never change afterwards,
// so the router is read by all I/O threads without locks. Patterns are matched
// case-insensitively with trailing "/" ignored; parameter values are cut from
// the path as received.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/server/context.h"

namespace server {

class Router {
 public:
  // Registers `chain` as a layer that runs for every path under `prefix` and
  // for all nine methods, before the routes registered after it.
  void Use(std::string_view prefix, std::vector<Handler> chain);
  void Add(Method method, std::string_view path, std::vector<Handler> chain);
  // A GET route also answers HEAD with the same chain (registered first).
  void Get(std::string_view path, std::vector<Handler> chain);

  // Handler registrations, counted as the start-up banner shows them.
  std::size_t handler_count() const { return handler_count_; }

  // Runs the request: the first handler of the first matching route, then,
  // when no handler answers, the 404 or 405 reply; a handler error becomes the
  // plain-text error reply.
  boost::asio::awaitable<void> Dispatch(RequestContext& ctx) const;

 private:
  friend class RequestContext;

  struct Part {
    std::string text;  // literal text, lower-cased; or the parameter's name
    bool param;
  };
  struct Route {
    std::vector<Part> parts;
    bool prefix_layer;
    std::string prefix;  // prefix layers only
    std::vector<Handler> chain;
  };

  static std::vector<Part> Compile(std::string_view pattern);
  bool Match(const Route& route, RequestContext& ctx) const;
  bool MatchesAny(Method method, std::string_view match_path) const;
  boost::asio::awaitable<Error> Next(RequestContext& ctx) const;
  void NoRoute(RequestContext& ctx) const;

  std::vector<Route> routes_;
  std::array<std::vector<std::size_t>, kMethodNames.size()> by_method_;
  std::size_t handler_count_ = 0;
};

// Path given to a route inside a group: the group's prefix without its trailing
// "/" characters, then the path with a "/" put in front when it lacks one.
std::string JoinPath(std::string_view prefix, std::string_view path);

// A prefix under which routes are registered ("/api", then "/auth" inside it).
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  Group Sub(std::string_view prefix) const { return Group(router_, JoinPath(prefix_, prefix)); }
  void Get(std::string_view path, std::vector<Handler> chain) const {
    router_.Get(JoinPath(prefix_, path), std::move(chain));
  }
  void Post(std::string_view path, std::vector<Handler> chain) const {
    router_.Add(Method::kPost, JoinPath(prefix_, path), std::move(chain));
  }
  void Put(std::string_view path, std::vector<Handler> chain) const {
    router_.Add(Method::kPut, JoinPath(prefix_, path), std::move(chain));
  }
  void Delete(std::string_view path, std::vector<Handler> chain) const {
    router_.Add(Method::kDelete, JoinPath(prefix_, path), std::move(chain));
  }

 private:
  Router& router_;
  std::string prefix_;
};

}  // namespace server

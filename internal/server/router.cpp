/*
 * Matches a request against routes kept in registration order. Prefix layers from Use are listed
 * for every method; patterns from Add and Get are listed for one method. Dispatch normalises the
 * path and resets the cursor kept in the context, and each Next call runs one handler, moving on
 * to the next matching route when a chain runs out. When no candidates remain, NoRoute writes a
 * 405 with Allow or a 404.
 */
#include "internal/server/router.h"

#include "internal/server/ascii.h"
#include "internal/server/reply.h"

namespace server {
namespace {

// Keeps a lone slash: "//" becomes "/", while "/a/" becomes "/a".
std::string_view StripTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

}  // namespace

// Exactly one slash joins the parts: ("/api/", "users") gives "/api/users", and ("/api", "") gives
// "/api/".
std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string full(prefix);
  if (path.empty() || path.front() != '/') full += '/';
  full += path;
  return full;
}

// Splits a pattern into lowercased literal runs and parameters. For example, "/Users/:id/posts"
// gives literal "/users/", param "id" and literal "/posts"; a parameter name runs from after the
// colon to the next slash.
std::vector<Router::Part> Router::Compile(std::string_view pattern) {
  pattern = StripTrailingSlashes(pattern);
  std::vector<Part> parts;
  std::size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':') {
      std::size_t end = pattern.find('/', i);
      if (end == std::string_view::npos) end = pattern.size();
      parts.push_back({std::string(pattern.substr(i + 1, end - i - 1)), true});
      i = end;
      continue;
    }
    std::size_t end = pattern.find(':', i);
    if (end == std::string_view::npos) end = pattern.size();
    std::string literal(pattern.substr(i, end - i));
    for (char& c : literal) c = ToLowerAscii(c);
    parts.push_back({std::move(literal), false});
    i = end;
  }
  return parts;
}

// Prefix layers are added to every method's list, so they run for any method, interleaved with
// routes by registration order.
void Router::Use(std::string_view prefix, std::vector<Handler> chain) {
  std::string p(StripTrailingSlashes(prefix));
  for (char& c : p) c = ToLowerAscii(c);
  handler_count_ += chain.size();
  routes_.push_back({{}, true, std::move(p), std::move(chain)});
  for (auto& list : by_method_) list.push_back(routes_.size() - 1);
}

void Router::Add(Method method, std::string_view path, std::vector<Handler> chain) {
  handler_count_ += chain.size();
  routes_.push_back({Compile(path), false, {}, std::move(chain)});
  by_method_[static_cast<int>(method)].push_back(routes_.size() - 1);
}

// The chain is copied for HEAD first, then moved into GET.
void Router::Get(std::string_view path, std::vector<Handler> chain) {
  Add(Method::kHead, path, chain);
  Add(Method::kGet, path, std::move(chain));
}

// A prefix matches only on a segment boundary: "/api" matches "/api" and "/api/x" but not "/apix",
// and "/" matches every path.
bool Router::Match(const Route& route, RequestContext& ctx) const {
  const std::string_view path = ctx.match_path_;
  if (route.prefix_layer) {
    const std::string_view prefix = route.prefix;
    return prefix == "/" || (path.starts_with(prefix) &&
                             (path.size() == prefix.size() || path[prefix.size()] == '/'));
  }
  // Cleared at each pattern attempt, so captures from an earlier candidate do not carry over.
  ctx.params_.clear();
  std::size_t pos = 0;
  for (const Part& part : route.parts) {
    if (!part.param) {
      if (path.compare(pos, part.text.size(), part.text) != 0) return false;
      pos += part.text.size();
      continue;
    }
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end == pos) return false;
    // Captures are cut from path_ at the offsets found in match_path_, so they keep their original
    // case. The offsets line up because match_path_ only lowercases and drops trailing slashes.
    ctx.params_.push_back({part.text, ctx.path_.substr(pos, end - pos)});
    pos = end;
  }
  // A parameter needs a non-empty segment, and the whole path must be consumed, so "/users/5/x"
  // fails "/users/:id".
  return pos == path.size();
}

// Prefix layers are skipped here because they match whatever the method is.
bool Router::MatchesAny(Method method, std::string_view match_path) const {
  RequestContext probe;
  probe.match_path_ = match_path;
  probe.path_ = probe.match_path_;
  for (std::size_t idx : by_method_[static_cast<int>(method)]) {
    if (!routes_[idx].prefix_layer && Match(routes_[idx], probe)) return true;
  }
  return false;
}

// The cursor (walk_, current_, chain_pos_) lives in the context, so each call continues from where
// the previous one stopped.
boost::asio::awaitable<Error> Router::Next(RequestContext& ctx) const {
  const auto& candidates = by_method_[static_cast<int>(ctx.method_)];
  for (;;) {
    if (ctx.current_ != RequestContext::kNoRoute) {
      const auto& chain = routes_[ctx.current_].chain;
      if (ctx.chain_pos_ < chain.size()) {
        const Handler& handler = chain[ctx.chain_pos_++];
        co_return co_await handler(ctx);
      }
    }
    ctx.current_ = RequestContext::kNoRoute;
    while (ctx.walk_ < candidates.size()) {
      const std::size_t idx = candidates[ctx.walk_++];
      if (Match(routes_[idx], ctx)) {
        ctx.current_ = idx;
        ctx.chain_pos_ = 0;
        // Only a pattern route counts; its match stops NoRoute from probing other methods for a
        // 405.
        if (!routes_[idx].prefix_layer) ctx.matched_route_ = true;
        break;
      }
    }
    if (ctx.current_ == RequestContext::kNoRoute) {
      NoRoute(ctx);
      co_return Error{};
    }
  }
}

void Router::NoRoute(RequestContext& ctx) const {
  std::string allow;
  // Probes every other method against the same path. For example, with only Get("/users")
  // registered, POST /users gets an Allow header listing HEAD and GET in kMethodNames order.
  if (!ctx.matched_route_) {
    for (std::size_t m = 0; m < kMethodNames.size(); ++m) {
      if (m == static_cast<std::size_t>(ctx.method_)) continue;
      if (MatchesAny(static_cast<Method>(m), ctx.match_path_)) {
        if (!allow.empty()) allow += ", ";
        allow += kMethodNames[m];
      }
    }
  }
  ctx.content_type_ = "text/plain; charset=utf-8";
  ctx.reply_body_.clear();
  if (!allow.empty()) {
    ctx.status_ = 405;
    ctx.reply_body_ = "Method Not Allowed";
    ctx.SetHeader("Allow", allow);
    return;
  }
  ctx.status_ = 404;
  ctx.reply_body_ = "Cannot ";
  ctx.reply_body_ += ctx.method_token();
  ctx.reply_body_ += ' ';
  // The echoed path is HTML-escaped and keeps its original case and trailing slashes.
  AppendHtmlEscaped(ctx.reply_body_, ctx.path_);
}

boost::asio::awaitable<void> Router::Dispatch(RequestContext& ctx) const {
  ctx.router_ = this;
  ctx.walk_ = 0;
  ctx.current_ = RequestContext::kNoRoute;
  ctx.chain_pos_ = 0;
  ctx.matched_route_ = false;
  // Stripped and lowercased, so "/Users/" is compared as "/users".
  const std::string_view stripped = StripTrailingSlashes(ctx.path_);
  ctx.match_path_.assign(stripped);
  for (char& c : ctx.match_path_) c = ToLowerAscii(c);
  Error error = co_await Next(ctx);
  // An error from the chain replaces whatever status and body were already set.
  if (error) {
    ctx.status_ = error.status();
    ctx.content_type_ = "text/plain; charset=utf-8";
    ctx.reply_body_ = error.text();
  }
}

}  // namespace server

// RequestContext: everything a handler sees of one request and the reply it
// builds. The server owns each context and reuses it for a later request once
// the reply is written: texts obtained from it (path parameters, query values,
// headers, the body) are valid only until the handler returns; keep a copy to
// hold one longer.
//
// Handlers are coroutines: `asio::awaitable<Error> Handler(RequestContext&)`.
// A handler writes its reply with ReplyJson or ReplyStatus (after SetStatus
// where the status is not 200), or passes control on with Next, and returns
// the error value of that last call.
//
// Thread-safety: a context is used by one request at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/server/body.h"
#include "internal/server/error.h"
#include "internal/server/json_writer.h"
#include "internal/server/record.h"

namespace server {

class RequestContext;
class Router;

using Handler = std::function<boost::asio::awaitable<Error>(RequestContext&)>;

// The nine methods the server recognises, in the order Allow headers list them.
enum class Method : std::uint8_t { kGet, kHead, kPost, kPut, kDelete, kConnect, kOptions, kTrace, kPatch };
inline constexpr std::array<std::string_view, 9> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The JSON object {"error": text} with which handlers report failures.
struct ErrorResponse {
  std::string Error;
};

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

class RequestContext {
 public:
  RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // ---- the request ----
  Method method() const { return method_; }
  std::string_view method_token() const { return kMethodNames[static_cast<int>(method_)]; }
  std::string_view target() const { return target_; }
  // The path as received, up to the first "?" or "#".
  std::string_view path() const { return path_; }
  std::string_view body() const { return body_; }

  // Reads the body into `record` by its Content-Type (JSON, urlencoded or
  // multipart form, XML). On failure the record is left at its zero values and
  // the error's text describes the failure (never shown to clients).
  template <Record T>
  Error ReadBody(T& record) {
    record = T{};
    Error error = ReadBodyInto(RecordTraits<T>::desc, &record);
    if (error) record = T{};  // a read that fails midway leaves nothing behind
    return error;
  }

  // The route parameter `name` (ASCII case ignored), raw as in the path; `def`
  // when the route has no such parameter.
  std::string_view PathParam(std::string_view name, std::string_view def = {}) const;
  // The first query argument `name` (exact), decoded; `def` when absent or empty.
  std::string QueryParam(std::string_view name, std::string_view def) const;
  // The first request header `name` (case ignored), surrounding spaces removed;
  // empty when absent.
  std::string_view Header(std::string_view name) const;

  void SetLocal(std::string key, std::string value);
  std::optional<std::string_view> GetLocal(std::string_view key) const;

  // Runs the next handler of the chain, or resumes the route walk.
  boost::asio::awaitable<Error> Next();

  // ---- the reply ----
  RequestContext& SetStatus(int status) {
    status_ = status;
    return *this;
  }
  template <typename T>
  Error ReplyJson(const T& value) {
    reply_body_.clear();
    AppendJson(reply_body_, value);
    content_type_ = "application/json";
    return {};
  }
  Error ReplyStatus(int status);

  // Sets a reply header, keeping the place where it was first set.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds `value` to the reply's Vary list unless it is already there.
  void AddVary(std::string_view value);

  int status() const { return status_ == 0 ? 200 : status_; }
  std::string_view content_type() const { return content_type_; }
  const std::string& reply_body() const { return reply_body_; }
  std::size_t reply_header_count() const { return reply_headers_count_; }
  const std::pair<std::string, std::string>& reply_header(std::size_t i) const {
    return reply_headers_[i];
  }
  // The reply header `name` (case ignored), or nullptr.
  const std::string* FindReplyHeader(std::string_view name) const;

 private:
  friend class Router;
  friend class RequestParser;
  friend class Server;

  Error ReadBodyInto(const RecordDesc& desc, void* record);
  void Reset();

  // Request, filled by the connection.
  Method method_ = Method::kGet;
  std::string target_;
  std::string_view path_;
  std::string_view query_;
  std::vector<std::pair<std::string, std::string>> headers_;  // first headers_count_ in use
  std::size_t headers_count_ = 0;
  std::string body_;
  std::optional<FormFields> multipart_;

  // Route walk state, kept by the router.
  const Router* router_ = nullptr;
  std::string match_path_;
  std::size_t walk_ = 0;        // next candidate in the method's route list
  std::size_t current_ = 0;     // route whose chain runs; kNoRoute before the first
  std::size_t chain_pos_ = 0;   // next handler of that chain
  static constexpr std::size_t kNoRoute = static_cast<std::size_t>(-1);
  struct Param {
    std::string_view name;
    std::string_view value;
  };
  std::vector<Param> params_;
  bool matched_route_ = false;

  std::vector<std::pair<std::string, std::string>> locals_;

  // Reply.
  int status_ = 0;
  std::string content_type_;
  std::vector<std::pair<std::string, std::string>> reply_headers_;
  std::size_t reply_headers_count_ = 0;
  std::string reply_body_;
};

// Answers `status` with the JSON object {"error": text}.
inline Error ReplyError(RequestContext& ctx, int status, std::string text) {
  return ctx.SetStatus(status).ReplyJson(ErrorResponse{std::move(text)});
}

}  // namespace server

template <>
struct server::RecordTraits<server::ErrorResponse> {
  static const server::RecordDesc desc;
};

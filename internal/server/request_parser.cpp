#include "internal/server/request_parser.h"

#include <algorithm>

#include "internal/server/ascii.h"

namespace server {

RequestParser::RequestParser(RequestContext& ctx, std::uint64_t body_limit) : ctx_(ctx) {
  this->body_limit(body_limit);
  // The connection enforces the header limit on the bytes it reads; the parser
  // only ever sees a header block that already fits.
  this->header_limit(64 * 1024);
}

void RequestParser::AddHeader(RequestContext& ctx, std::string_view name, std::string_view value) {
  if (ctx.headers_count_ == ctx.headers_.size()) ctx.headers_.emplace_back();
  auto& [n, v] = ctx.headers_[ctx.headers_count_++];
  n.assign(name);
  v.assign(value);
}

void RequestParser::on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  version_ = version;
  const auto it = std::find(kMethodNames.begin(), kMethodNames.end(), method);
  method_ok_ = it != kMethodNames.end();
  if (method_ok_) ctx_.method_ = static_cast<Method>(it - kMethodNames.begin());
  ctx_.target_.assign(target);
  std::string_view t = ctx_.target_;
  // An absolute-form target ("http://host/path") is routed by its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (t.size() > scheme.size() && EqualsIgnoreCaseAscii(t.substr(0, scheme.size()), scheme)) {
      const std::size_t slash = t.find('/', scheme.size());
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
      break;
    }
  }
  const std::size_t end = t.find_first_of("?#");
  ctx_.path_ = t.substr(0, end);
  if (end != std::string_view::npos && t[end] == '?') {
    std::string_view q = t.substr(end + 1);
    ctx_.query_ = q.substr(0, q.find('#'));
  }
}

void RequestParser::on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                                  boost::beast::string_view value, boost::beast::error_code&) {
  AddHeader(ctx_, name, value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      boost::beast::error_code&) {
  // Reserve only a little up front: a declared length costs memory only once
  // the bytes actually arrive.
  if (content_length) ctx_.body_.reserve(std::min<std::uint64_t>(*content_length, 64 * 1024));
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code&) {
  ctx_.body_.append(body);
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code&) {
  ctx_.body_.append(body);
  return body.size();
}

}  // namespace server

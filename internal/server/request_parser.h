// RequestParser: Beast's HTTP/1.1 request parser feeding a RequestContext
// directly, so that no message object is built per request. Header names and
// values are copied into the context's reused strings; body bytes (chunked
// coding undone) are appended to the context's body.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "internal/server/context.h"

namespace server {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(RequestContext& ctx, std::uint64_t body_limit);

  bool method_recognised() const { return method_ok_; }
  int version() const { return version_; }

  // Methods for the connection, which the context keeps private.
  static void AddHeader(RequestContext& ctx, std::string_view name, std::string_view value);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  RequestContext& ctx_;
  bool method_ok_ = false;
  int version_ = 11;
};

}  // namespace server

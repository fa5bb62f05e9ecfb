// The login route and the token-protected profile route.
//
// Login reads an e-mail and a password, compares them with the configured
// account and answers an HS256 token that carries the e-mail and expires one
// day after issue. GetProfile runs behind JWTMiddleware and answers the e-mail
// of the verified token with the fixed display name. No state is kept between
// requests: there is no record of issued tokens, no logout and no revocation.
//
// Thread-safety: both handlers only read Settings() and may run concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "internal/server/context.h"

namespace auth {

inline constexpr std::string_view kDisplayName = "Зорун";

struct LoginRequest {
  std::string Email;
  std::string Password;
};

struct LoginResponse {
  std::string Token;
};

struct ProfileResponse {
  std::string Email;
  std::string Name;
};

// POST /api/auth/login: 200 {"token":...}; 400 for a body that cannot be read;
// 401 for a wrong e-mail or password (the same reply for both); 500 when the
// token cannot be signed.
boost::asio::awaitable<server::Error> Login(server::RequestContext& ctx);

// GET /api/auth/profile, behind JWTMiddleware: 200 {"email":E,"name":...}.
boost::asio::awaitable<server::Error> GetProfile(server::RequestContext& ctx);

}  // namespace auth

template <>
struct server::RecordTraits<auth::LoginRequest> {
  static const server::RecordDesc desc;
};
template <>
struct server::RecordTraits<auth::LoginResponse> {
  static const server::RecordDesc desc;
};
template <>
struct server::RecordTraits<auth::ProfileResponse> {
  static const server::RecordDesc desc;
};

#include "internal/app/auth/auth.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/app/auth/settings.h"
#include "internal/app/auth/token.h"

const server::RecordDesc server::RecordTraits<auth::LoginRequest>::desc{{
    server::Field<&auth::LoginRequest::Email>("email", "Email"),
    server::Field<&auth::LoginRequest::Password>("password", "Password"),
}};
const server::RecordDesc server::RecordTraits<auth::LoginResponse>::desc{{
    server::Field<&auth::LoginResponse::Token>("token", "Token"),
}};
const server::RecordDesc server::RecordTraits<auth::ProfileResponse>::desc{{
    server::Field<&auth::ProfileResponse::Email>("email", "Email"),
    server::Field<&auth::ProfileResponse::Name>("name", "Name"),
}};

namespace auth {
using server::ReplyError;

boost::asio::awaitable<server::Error> Login(server::RequestContext& ctx) {
  // 1. Read the body; its failure's own description is never shown.
  LoginRequest req;
  if (ctx.ReadBody(req)) co_return ReplyError(ctx, 400, "Неверный формат запроса");

  // 2. Both values must match; the reply never says which one did not.
  if (!AccountMatches(Settings(), req.Email, req.Password)) {
    co_return ReplyError(ctx, 401, "Неверный email или пароль");
  }

  // 3-4. Sign the e-mail as sent, with an expiry one day from now.
  const std::int64_t exp = ExpiryFor(std::chrono::system_clock::now());
  std::optional<std::string> token = IssueToken(req.Email, exp, Settings().SigningKey);
  if (!token) co_return ReplyError(ctx, 500, "Ошибка создания токена");

  // 5. Success.
  co_return ctx.ReplyJson(LoginResponse{std::move(*token)});
}

boost::asio::awaitable<server::Error> GetProfile(server::RequestContext& ctx) {
  // JWTMiddleware sets the e-mail for every token it lets through; without it
  // the route was wired without the check, and nobody is authenticated.
  const std::optional<std::string_view> email = ctx.GetLocal("email");
  if (!email) co_return ReplyError(ctx, 401, "Недействительный токен");
  co_return ctx.ReplyJson(ProfileResponse{std::string(*email), std::string(kDisplayName)});
}

}  // namespace auth

#include "internal/app/auth/middleware.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "internal/app/auth/settings.h"
#include "internal/app/auth/token.h"

namespace auth {
namespace {

server::Error Unauthorized(server::RequestContext& ctx, std::string text) {
  return ctx.SetStatus(401).ReplyJson(server::ErrorResponse{std::move(text)});
}

boost::asio::awaitable<server::Error> CheckToken(server::RequestContext& ctx) {
  // 1-2. The header's form.
  const BearerHeader header = ParseAuthorization(ctx.Header("Authorization"));
  switch (header.form) {
    case BearerForm::kMissing:
      co_return Unauthorized(ctx, "Отсутствует токен авторизации");
    case BearerForm::kMalformed:
      co_return Unauthorized(ctx, "Неверный формат токена");
    case BearerForm::kPresent:
      break;
  }

  // 3. The token itself, against the time read once. A token that passes but
  // carries no text e-mail can only come from a holder of the key; it is
  // refused rather than handed on without an identity.
  const std::int64_t now = UnixSeconds(std::chrono::system_clock::now());
  std::optional<VerifiedToken> verified = VerifyToken(header.token, Settings().SigningKey, now);
  if (!verified || !verified->email) co_return Unauthorized(ctx, "Недействительный токен");

  // 4. Hand the identity on.
  ctx.SetLocal("email", std::move(*verified->email));
  co_return co_await ctx.Next();
}

}  // namespace

server::Handler JWTMiddleware() { return &CheckToken; }

}  // namespace auth

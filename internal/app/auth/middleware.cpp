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

boost::asio::awaitable<server::Error> CheckToken(server::RequestContext& ctx) {
  // 1-2. The header's form.
  const BearerHeader header = ParseAuthorization(ctx.Header("Authorization"));
  switch (header.form) {
    case BearerForm::kMissing:
      co_return server::ReplyError(ctx, 401, "Отсутствует токен авторизации");
    case BearerForm::kMalformed:
      co_return server::ReplyError(ctx, 401, "Неверный формат токена");
    case BearerForm::kPresent:
      break;
  }

  // 3. The token itself, against the time read once. A token that passes but
  // carries no text e-mail can only come from a holder of the key; it is
  // refused rather than handed on without an identity.
  const std::int64_t now = UnixSeconds(std::chrono::system_clock::now());
  std::optional<VerifiedToken> verified = VerifyToken(header.token, Settings().SigningKey, now);
  if (!verified || !verified->email)
    co_return server::ReplyError(ctx, 401, "Недействительный токен");

  // 4. Hand the identity on.
  ctx.SetLocal("email", std::move(*verified->email));
  co_return co_await ctx.Next();
}

}  // namespace

server::Handler JWTMiddleware() { return &CheckToken; }

}  // namespace auth

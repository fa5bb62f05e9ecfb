// JWTMiddleware: the bearer-token check in front of a protected handler.
//
// The check reads the Authorization header, verifies its token under
// Settings().SigningKey at the current second, stores the token's "email"
// claim as the local value "email" and passes on with Next. Otherwise it
// answers 401 itself and the rest of the chain does not run:
//   "Отсутствует токен авторизации"  header missing or empty
//   "Неверный формат токена"         not "Bearer", one space, one piece
//   "Недействительный токен"         the token fails verification, or its
//                                    "email" claim is absent or not a string
// Which rule a token broke is neither shown nor logged.
//
// Thread-safety: the check keeps no state and may run on any thread at once.
#pragma once

#include "internal/server/context.h"

namespace auth {

server::Handler JWTMiddleware();

}  // namespace auth

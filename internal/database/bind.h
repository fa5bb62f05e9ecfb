// Bind and Into: the parameter and destination lists of a DB() call written
// as function calls,
//
//   co_await DB().Execute(kInsert, Bind(name, alias));
//   co_await DB().QueryRow(kExists, Bind(id), Into(&exists));
//
// the same as the braced forms `{name, alias}` and `{&exists}`. Like those,
// Bind keeps references to texts, not copies.
//
// Thread-safety: plain functions.
#pragma once

#include <utility>

#include "internal/database/database.h"

namespace database {

template <typename... A>
Params Bind(A&&... values) {
  return Params(std::forward<A>(values)...);
}

template <typename... A>
Dests Into(A&&... destinations) {
  return Dests(std::forward<A>(destinations)...);
}

}  // namespace database

// Builders of statement parameters and scan targets for use inside co_await
// expressions: GCC 12 miscompiles braced initializer lists there ("array used
// as initializer"), so handlers write Bind(a, b) and Into(&x) instead of {a, b}.
// Texts are bound by view: the caller keeps them alive until the await ends.
#pragma once

#include <utility>

#include "internal/database/database.h"

namespace database {

template <typename... Args>
Params Bind(const Args&... args) {
  Params params;
  (params.emplace_back(Param(args)), ...);
  return params;
}

template <typename... Args>
Dests Into(Args... dest) {
  Dests into;
  (into.emplace_back(Dest(dest)), ...);
  return into;
}

}  // namespace database

// The open profile route: GET /api/profile answers the fixed display name and
// reads nothing from the request, so a token, valid or not, makes no difference.
//
// Thread-safety: stateless; may run on any thread at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/server/context.h"

namespace profile {

// 200 {"name":...}.
boost::asio::awaitable<server::Error> Get(server::RequestContext& ctx);

}  // namespace profile

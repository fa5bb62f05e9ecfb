/*
 * Answers GET with a PublicProfile holding the fixed auth::kDisplayName. The RecordTraits
 * specialization below describes its one field, Name, keyed "name", so that ReplyJson can write
 * it.
 */
#include "internal/app/profile/handlers.h"

#include <string>

#include "internal/app/auth/auth.h"

namespace profile {

struct PublicProfile {
  std::string Name;
};

}  // namespace profile

template <>
struct server::RecordTraits<profile::PublicProfile> {
  static const server::RecordDesc desc;
};
const server::RecordDesc server::RecordTraits<profile::PublicProfile>::desc{{
    server::Field<&profile::PublicProfile::Name>("name", "Name"),
}};

namespace profile {

boost::asio::awaitable<server::Error> Get(server::RequestContext& ctx) {
  co_return ctx.ReplyJson(PublicProfile{std::string(auth::kDisplayName)});
}

}  // namespace profile

#include "internal/server/cors.h"

#include <algorithm>
#include <memory>

namespace server {
namespace {

std::string WithoutSpaces(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

struct Cors {
  std::string allow_origin;
  std::string allow_methods;
  std::string allow_headers;

  boost::asio::awaitable<Error> operator()(RequestContext& ctx) const {
    // 1. Without an Origin the request is not a cross-origin one.
    if (ctx.Header("Origin").empty()) co_return co_await ctx.Next();

    if (ctx.method() == Method::kOptions) {
      // 2. A plain OPTIONS request goes on to the routes.
      if (ctx.Header("Access-Control-Request-Method").empty()) {
        ctx.AddVary("Origin");
        co_return co_await ctx.Next();
      }
      // 3. A preflight is answered here, whatever the path or method asked for.
      ctx.AddVary("Access-Control-Request-Method");
      ctx.AddVary("Access-Control-Request-Headers");
      ctx.AddVary("Origin");
      ctx.SetHeader("Access-Control-Allow-Origin", allow_origin);
      ctx.SetHeader("Access-Control-Allow-Methods", allow_methods);
      ctx.SetHeader("Access-Control-Allow-Headers", allow_headers);
      co_return ctx.ReplyStatus(204);
    }

    // 4. Any other method.
    ctx.SetHeader("Access-Control-Allow-Origin", allow_origin);
    const std::string_view requested = ctx.Header("Access-Control-Request-Headers");
    if (!requested.empty()) ctx.SetHeader("Access-Control-Allow-Headers", requested);
    co_return co_await ctx.Next();
  }
};

}  // namespace

Handler NewCorsLayer(CorsSettings settings) {
  auto cors = std::make_shared<const Cors>(Cors{settings.AllowOrigins,
                                                WithoutSpaces(settings.AllowMethods),
                                                WithoutSpaces(settings.AllowHeaders)});
  return [cors](RequestContext& ctx) { return (*cors)(ctx); };
}

}  // namespace server

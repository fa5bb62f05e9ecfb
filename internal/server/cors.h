// The cross-origin layer: lets browser applications on any other origin call
// every route. It adds the CORS reply headers, answers preflights itself with
// 204, and otherwise passes the request on. It never refuses a request.
//
// Thread-safety: the settings are read-only once the layer is built.
#pragma once

#include <string>

#include "internal/server/context.h"

namespace server {

struct CorsSettings {
  std::string AllowOrigins = "*";
  std::string AllowMethods = "GET,POST,PUT,DELETE,PATCH";
  std::string AllowHeaders = "Origin, Content-Type, Accept, Authorization";
  bool AllowCredentials = false;
};

// Builds the layer; the method and header lists are stored without spaces.
Handler NewCorsLayer(CorsSettings settings);

}  // namespace server

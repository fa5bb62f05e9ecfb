// The bookmark service: start-up order and the route table.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "internal/app/auth/auth.h"
#include "internal/app/auth/middleware.h"
#include "internal/app/auth/settings.h"
#include "internal/app/bookmarks/handlers.h"
#include "internal/app/categories/handlers.h"
#include "internal/app/profile/handlers.h"
#include "internal/database/database.h"
#include "internal/server/banner.h"
#include "internal/server/cors.h"
#include "internal/server/log.h"
#include "internal/server/server.h"

// Registers the cross-origin layer and the routes, in registration order.
// A GET route also answers HEAD.
void RegisterRoutes(server::Server& app) {
  app.Use("/", server::NewCorsLayer(server::CorsSettings{}));

  server::Group api = app.Group("/api");
  server::Group auth_group = api.Sub("/auth");
  auth_group.Post("/login",                          {auth::Login});
  auth_group.Get("/profile",                         {auth::JWTMiddleware(), auth::GetProfile});
  api.Get("/profile",                                {profile::Get});
  api.Post("/categories",                            {categories::Create});
  api.Get("/categories",                             {categories::GetAll});
  api.Put("/categories/:id",                         {categories::Update});
  api.Delete("/categories/:id",                      {categories::Delete});
  api.Post("/bookmarks",                             {bookmarks::Create});
  api.Delete("/bookmarks/:id",                       {bookmarks::Delete});
  api.Get("/categories/:categoryId/bookmarks",       {bookmarks::GetByCategory});
}

// Tests build this file with the route table alone.
#ifndef BOOKMARKS_ROUTES_ONLY
int main() {
  auth::SetAuthSettings(auth::LoadAuthSettings());

  if (database::Error err = database::InitDB("./bookmarks.db")) server::LogFatal(err.text);

  server::RaiseOpenFileLimit();
  // A build for io_uring cannot start where the kernel refuses a ring (some
  // container profiles do); say why instead of aborting.
  std::optional<server::Server> made;
  try {
    made.emplace();
  } catch (const std::exception& e) {
    server::LogFatal(std::string("event loop: ") + e.what());
  }
  server::Server& app = *made;
  RegisterRoutes(app);

  if (std::string err = app.Listen("0.0.0.0", 3000); !err.empty()) {
    server::LogFatal("failed to listen: " + err);
  }

  const std::string banner = server::FormatBanner({.host = "0.0.0.0",
                                                   .port = "3000",
                                                   .handlers = app.router().handler_count(),
                                                   .pid = static_cast<int>(getpid()),
                                                   .color = server::BannerWantsColor()});
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  app.Run(std::max(1u, std::thread::hardware_concurrency()));
  return 0;
}
#endif

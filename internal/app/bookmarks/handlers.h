// The bookmark routes. Create downloads the page to take its title and first
// Open Graph image; no database connection is held while it does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/server/context.h"

namespace bookmarks {

// POST /api/bookmarks: 200 with the new bookmark.
boost::asio::awaitable<server::Error> Create(server::RequestContext& ctx);
// DELETE /api/bookmarks/:id: 204 whether or not a row was deleted.
boost::asio::awaitable<server::Error> Delete(server::RequestContext& ctx);
// GET /api/categories/:categoryId/bookmarks?sort=date|title: 200 with the list.
boost::asio::awaitable<server::Error> GetByCategory(server::RequestContext& ctx);

}  // namespace bookmarks

// The category routes: create, list, update and delete rows of `categories`.
// Handlers keep no state; everything lives in the database.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "internal/server/context.h"

namespace categories {

// POST /api/categories: 200 with the new category.
boost::asio::awaitable<server::Error> Create(server::RequestContext& ctx);
// GET /api/categories: 200 with every category, ascending id.
boost::asio::awaitable<server::Error> GetAll(server::RequestContext& ctx);
// PUT /api/categories/:id: 200 with the category as sent, under the path's id.
boost::asio::awaitable<server::Error> Update(server::RequestContext& ctx);
// DELETE /api/categories/:id: 204; the category's bookmarks go with it.
boost::asio::awaitable<server::Error> Delete(server::RequestContext& ctx);

}  // namespace categories

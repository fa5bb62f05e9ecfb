/*
 * Handles creating, listing, updating and deleting categories; each handler awaits the shared
 * handle from DB() and keeps nothing between requests. Create and Update read a JSON body, and
 * Update and Delete take the id from the path. Replies echo the record with its id, or carry no
 * content for Delete. Storage failures answer 500 with the storage text.
 */
#include "internal/app/categories/handlers.h"

#include <charconv>
#include <optional>
#include <vector>

#include "internal/database/bind.h"
#include "internal/database/database.h"
#include "internal/models/models.h"

namespace categories {
namespace {

using server::Error;
using server::ReplyError;
using server::RequestContext;

// Statements and texts are named constants: besides reading well, string
// literals inside co_await expressions trip a GCC 12 coroutine bug.
constexpr std::string_view kInvalidInput = "Invalid input";
constexpr std::string_view kInvalidID = "Invalid ID";
// alias is UNIQUE in the schema, so a repeated alias fails here and Create answers 500 with the
// storage text.
constexpr std::string_view kInsert = "INSERT INTO categories (name, alias) VALUES (?, ?)";
constexpr std::string_view kSelectAll = "SELECT id, name, alias FROM categories";
constexpr std::string_view kUpdate = "UPDATE categories SET name = ?, alias = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM categories WHERE id = ?";

// A decimal signed 64-bit integer: an optional sign, then digits only.
std::optional<std::int64_t> ParseID(std::string_view text) {
  // One leading '+' is dropped: "+42" gives 42, while "++42" and "" give nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t id = 0;
  // from_chars takes a leading '-', reports values outside int64 as an error, and stops at the
  // first non-digit, so "12a" fails the end check.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

boost::asio::awaitable<Error> Create(RequestContext& ctx) {
  models::Category category;
  if (ctx.ReadBody(category)) co_return ReplyError(ctx, 400, std::string(kInvalidInput));

  const database::ExecResult result =
      co_await database::DB().Execute(kInsert, database::Bind(category.Name, category.Alias));
  if (result.error) co_return ReplyError(ctx, 500, result.error.text);

  category.ID = result.last_insert_id;
  co_return ctx.ReplyJson(category);
}

boost::asio::awaitable<Error> GetAll(RequestContext& ctx) {
  database::QueryResult query = co_await database::DB().Query(kSelectAll, database::Bind());
  if (query.error) co_return ReplyError(ctx, 500, query.error.text);

  std::vector<models::Category> list;
  list.reserve(query.rows.size());
  while (query.rows.Next()) {
    models::Category& category = list.emplace_back();
    if (database::Error err = query.rows.Scan({&category.ID, &category.Name, &category.Alias})) {
      co_return ReplyError(ctx, 500, err.text);
    }
  }
  co_return ctx.ReplyJson(list);
}

boost::asio::awaitable<Error> Update(RequestContext& ctx) {
  const std::optional<std::int64_t> id = ParseID(ctx.PathParam("id"));
  // A bad id answers 400 before the body is read.
  if (!id) co_return ReplyError(ctx, 400, std::string(kInvalidID));

  models::Category category;
  if (ctx.ReadBody(category)) co_return ReplyError(ctx, 400, std::string(kInvalidInput));

  // An id with no row still succeeds: nothing changes, and the reply echoes the body under that
  // id.
  const database::ExecResult result =
      co_await database::DB().Execute(kUpdate, database::Bind(category.Name, category.Alias, *id));
  if (result.error) co_return ReplyError(ctx, 500, result.error.text);

  // The path's id replaces any id given in the body.
  category.ID = *id;
  co_return ctx.ReplyJson(category);
}

boost::asio::awaitable<Error> Delete(RequestContext& ctx) {
  // The raw path text is bound as text: SQLite's affinity rules decide which
  // row, if any, it names.
  const std::string_view id = ctx.PathParam("id");
  // The cascade to bookmarks comes from the schema's ON DELETE CASCADE, which takes effect because
  // Connection::Open switches foreign keys on for every connection.
  const database::ExecResult result = co_await database::DB().Execute(kDelete, database::Bind(id));
  if (result.error) co_return ReplyError(ctx, 500, result.error.text);
  co_return ctx.ReplyStatus(204);
}

}  // namespace categories

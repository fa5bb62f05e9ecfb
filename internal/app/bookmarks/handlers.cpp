/*
 * Handles creating, deleting and listing bookmarks as coroutines that await the shared handle from
 * DB() and reply through the request context. Create and GetByCategory first confirm the category
 * exists with the same EXISTS query. Create then fetches the page for its title and first image
 * before inserting, and the list route picks one of two fixed statements from the sort parameter.
 * Storage failures answer 500 with the storage text.
 */
#include "internal/app/bookmarks/handlers.h"

#include <vector>

#include "internal/database/bind.h"
#include "internal/database/database.h"
#include "internal/models/models.h"
#include "internal/pagemeta/pagemeta.h"

namespace bookmarks {
namespace {

using server::Error;
using server::ReplyError;
using server::RequestContext;

// Statements and texts are named constants: besides reading well, string
// literals inside co_await expressions trip a GCC 12 coroutine bug.
constexpr std::string_view kCategoryExists = "SELECT EXISTS(SELECT 1 FROM categories WHERE id = ?)";
constexpr std::string_view kInsert =
    "INSERT INTO bookmarks (category_id, url, title, image) VALUES (?, ?, ?, ?)";
constexpr std::string_view kDelete = "DELETE FROM bookmarks WHERE id = ?";
constexpr std::string_view kInvalidInput = "Invalid input";
constexpr std::string_view kCategoryNotFound = "Category not found";
constexpr std::string_view kCategoryIdParam = "categoryId";
constexpr std::string_view kDefaultSort = "date";
constexpr std::string_view kInvalidSort = "Invalid sort parameter. Use 'date' or 'title'";

// The list statement with each of the two constant orderings: nothing a client
// sends is ever placed in SQL.
#define BOOKMARKS_LIST                                                                          \
  "SELECT id, category_id, url, title, image, created_at FROM bookmarks WHERE category_id = ? " \
  "ORDER BY "
// Both orderings are joined at compile time to the shared prefix, which ends in "ORDER BY ". Date
// lists newest first; title lists in ascending title order.
constexpr std::string_view kListByDate = BOOKMARKS_LIST "created_at DESC";
constexpr std::string_view kListByTitle = BOOKMARKS_LIST "title";
#undef BOOKMARKS_LIST

}  // namespace

boost::asio::awaitable<Error> Create(RequestContext& ctx) {
  models::Bookmark bookmark;
  if (ctx.ReadBody(bookmark)) co_return ReplyError(ctx, 400, std::string(kInvalidInput));

  bool exists = false;
  // The category is checked before the page fetch, so an unknown category answers 400 without any
  // download.
  if (database::Error err = co_await database::DB().QueryRow(
          kCategoryExists, database::Bind(bookmark.CategoryID), database::Into(&exists))) {
    co_return ReplyError(ctx, 500, err.text);
  }
  if (!exists) co_return ReplyError(ctx, 400, std::string(kCategoryNotFound));

  // A failed fetch keeps the values sent; its reason is not reported.
  const pagemeta::FetchResult page = co_await pagemeta::FetchPageMetadata(bookmark.URL);
  // On a good fetch the page title replaces the one sent, even when it is empty. The image changes
  // only when the page lists at least one.
  if (page.ok) {
    bookmark.Title = page.meta.Title;
    if (!page.meta.Images.empty()) bookmark.Image = page.meta.Images.front();
  }

  const database::ExecResult result = co_await database::DB().Execute(
      kInsert, database::Bind(bookmark.CategoryID, bookmark.URL, bookmark.Title, bookmark.Image));
  if (result.error) co_return ReplyError(ctx, 500, result.error.text);

  // The insert has either added a row or failed above, so last_insert_id holds the new row's id
  // here.
  bookmark.ID = result.last_insert_id;
  co_return ctx.ReplyJson(bookmark);
}

boost::asio::awaitable<Error> Delete(RequestContext& ctx) {
  const std::string_view id = ctx.PathParam("id");
  const database::ExecResult result = co_await database::DB().Execute(kDelete, database::Bind(id));
  if (result.error) co_return ReplyError(ctx, 500, result.error.text);
  co_return ctx.ReplyStatus(204);
}

boost::asio::awaitable<Error> GetByCategory(RequestContext& ctx) {
  const std::string category_id(ctx.PathParam(kCategoryIdParam));
  const std::string sort = ctx.QueryParam("sort", kDefaultSort);

  bool exists = false;
  if (database::Error err = co_await database::DB().QueryRow(
          kCategoryExists, database::Bind(category_id), database::Into(&exists))) {
    co_return ReplyError(ctx, 500, err.text);
  }
  // The category is checked before the sort, so an unknown category with a bad sort answers
  // "Category not found".
  if (!exists) co_return ReplyError(ctx, 400, std::string(kCategoryNotFound));

  std::string_view sql;
  // Matching is exact: sort=title picks kListByTitle, while sort=Title answers 400.
  if (sort == "date") {
    sql = kListByDate;
  } else if (sort == "title") {
    sql = kListByTitle;
  } else {
    co_return ReplyError(ctx, 400, std::string(kInvalidSort));
  }

  database::QueryResult query = co_await database::DB().Query(sql, database::Bind(category_id));
  if (query.error) co_return ReplyError(ctx, 500, query.error.text);

  std::vector<models::Bookmark> list;
  // Query has already copied every row into memory, so size() gives the final count.
  list.reserve(query.rows.size());
  while (query.rows.Next()) {
    models::Bookmark& b = list.emplace_back();
    // Destinations follow the SELECT's column order. created_at is declared DATETIME, so a text
    // destination reads it by the time rule.
    if (database::Error err =
            query.rows.Scan({&b.ID, &b.CategoryID, &b.URL, &b.Title, &b.Image, &b.CreatedAt})) {
      co_return ReplyError(ctx, 500, err.text);
    }
  }
  co_return ctx.ReplyJson(list);
}

}  // namespace bookmarks

// The two stored records and their field tables. Each field is declared once
// (JSON key, name in form and XML bodies, member) and serves both the body
// readers and the JSON writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/server/record.h"

namespace models {

// A bookmark. Title and image are left out of JSON when empty; created_at is
// always written.
struct Bookmark {
  std::int64_t ID = 0;
  std::int64_t CategoryID = 0;
  std::string URL;
  std::string Title;
  std::string Image;
  std::string CreatedAt;
};

// A category. Bookmarks is null unless a request body carried a list.
struct Category {
  std::int64_t ID = 0;
  std::string Name;
  std::string Alias;
  std::optional<std::vector<Bookmark>> Bookmarks;
};

}  // namespace models

template <>
struct server::RecordTraits<models::Bookmark> {
  static const server::RecordDesc desc;
};

template <>
struct server::RecordTraits<models::Category> {
  static const server::RecordDesc desc;
};

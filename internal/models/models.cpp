/*
 * Defines the field tables of the two records, so that each member is paired with its JSON key and
 * its second name.
 */
#include "internal/models/models.h"

using models::Bookmark;
using models::Category;
using server::Field;
using server::Omit;

const server::RecordDesc server::RecordTraits<Bookmark>::desc{{
    Field<&Bookmark::ID>("id", "ID"),
    Field<&Bookmark::CategoryID>("category_id", "CategoryID"),
    Field<&Bookmark::URL>("url", "URL"),
    Field<&Bookmark::Title>("title", "Title", Omit::kWhenEmpty),
    Field<&Bookmark::Image>("image", "Image", Omit::kWhenEmpty),
    Field<&Bookmark::CreatedAt>("created_at", "CreatedAt"),
}};

// Unlike the bookmark table, no field here is marked Omit::kWhenEmpty, so even an empty name or
// alias is not skipped.
const server::RecordDesc server::RecordTraits<Category>::desc{{
    Field<&Category::ID>("id", "ID"),
    Field<&Category::Name>("name", "Name"),
    Field<&Category::Alias>("alias", "Alias"),
    Field<&Category::Bookmarks>("bookmarks", "Bookmarks"),
}};

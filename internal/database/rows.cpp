// Walking the materialised rows of a query.
#include <string_view>

#include "internal/database/convert.h"
#include "internal/database/database.h"

namespace database {

// The cursor stops at size() + 1. For two rows the calls return true, true, false, then false
// again without moving, and Scan then reports closed rows.
bool Rows::Next() {
  if (cursor_ > size()) return false;
  ++cursor_;
  return cursor_ <= size();
}

Error Rows::Scan(const Dests& dest) const {
  if (cursor_ == 0) return Error{"sql: Scan called without calling Next"};
  if (cursor_ > size()) return Error{"sql: Rows are closed"};
  if (dest.size() != columns_.size()) return detail::ScanCountError(columns_.size(), dest.size());
  // Cells are row-major: with 3 columns and cursor_ 2, the row starts at cell 3.
  const Cell* cell = &cells_[(cursor_ - 1) * columns_.size()];
  const std::string_view text(text_);
  std::size_t i = 0;
  for (const Dest& d : dest) {
    const Column& col = columns_[i];
    // The text views borrow text_ and live only as long as this Rows.
    const Value v{cell->type, cell->integer, cell->real, text.substr(cell->offset, cell->size)};
    Error e = detail::ScanValue(v, col.time, i, text.substr(col.name_offset, col.name_size), d);
    // Stops at the first failing column; earlier destinations stay written.
    if (e) return e;
    ++cell;
    ++i;
  }
  return Error{};
}

}  // namespace database

// Conversions between stored values and the destinations of Scan, shared by
// Rows and QueryRow. Internal to the database package.
//
// Thread-safety: plain functions without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/database/database.h"

namespace database::detail {

// Appends the shortest text that reads back as `r`: plain decimals for
// exponents from -4 to 5, else d.ddde±XX; +Inf, -Inf, NaN.
void AppendReal(double r, std::string* out);

// True when `text` is an optionally signed run of decimal digits that fits
// an int64.
bool ParseWholeNumber(std::string_view text, std::int64_t* out);

// True when `text` is an optionally signed decimal number with an optional
// fraction and exponent (no hex, infinities or NaN).
bool ParseDecimal(std::string_view text, double* out);

// True when the declared type of a column names the time family.
bool IsTimeType(const char* decltype_name);

// Reads `v`, the value of column `index` named `name`, into `dest`.
// `time_column` selects the time rule for text destinations.
Error ScanValue(const Value& v, bool time_column, std::size_t index, std::string_view name,
                const Dest& dest);

// The failure of a Scan given `got` destinations for `want` columns.
Error ScanCountError(std::size_t want, std::size_t got);

}  // namespace database::detail

// Compact JSON output with HTML-safe escaping: "<", ">" and "&" as \u003c,
// \u003e and \u0026, U+2028 and U+2029 escaped, other non-ASCII as plain UTF-8,
// invalid UTF-8 as \ufffd. Records are written in field declaration order.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/record.h"

namespace server {

// Appends `text` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view text);

void AppendRecordJson(std::string& out, const RecordDesc& desc, const void* record);

template <Record T>
void AppendJson(std::string& out, const T& record) {
  AppendRecordJson(out, RecordTraits<T>::desc, &record);
}

template <Record T>
void AppendJson(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    AppendJson(out, list[i]);
  }
  out += ']';
}

// A text map: members sorted by key, byte by byte (std::map's order).
void AppendJson(std::string& out, const std::map<std::string, std::string>& map);

}  // namespace server

// Request body readers and the query and form decoding that handlers rely on.
// All functions are pure and thread-safe; none allocates beyond its result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/server/record.h"

namespace server {

// name=value pairs of an urlencoded form or a query string, decoded.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Decodes "%XX" (two hexadecimal digits) to its byte and "+" to a space; any
// other "%" stays as it is.
std::string DecodeQueryComponent(std::string_view s);

// Splits at "&", each argument at its first "=", decodes both sides, and drops
// arguments whose name and value are both empty.
FormFields ParseUrlEncoded(std::string_view s);

// The first value of `name` (exact, case-sensitive) in the query string, or
// nullopt when there is none. The query string is the target's part after the
// first "?" and before any "#" (the caller cuts it).
std::optional<std::string> LookupQuery(std::string_view query, std::string_view name);

// The text fields of a multipart/form-data body. Returns nullopt and sets
// `error` when the body cannot be parsed (missing or bad boundary, truncated
// part, malformed part headers).
std::optional<FormFields> ParseMultipartForm(std::string_view content_type, std::string_view body,
                                             std::string* error);

// Lower-cases the Content-Type and reduces it to its media type
// ("application/vnd.api+json; x=y" gives "application/json").
std::string MediaType(std::string_view content_type);

// Reads a request body into `record` (all fields at their zero values) by the
// media type of `content_type`. `multipart` holds the fields of a multipart body
// parsed while the request was read (nullptr otherwise). Returns nullopt on
// success, else a description of the failure that never reaches a client.
std::optional<std::string> ReadBodyInto(const RecordDesc& desc, void* record,
                                        std::string_view content_type,
                                        std::string_view content_encoding, std::string_view body,
                                        const FormFields* multipart);

}  // namespace server

// Request body readers and the query and form decoding that handlers rely on.
// All functions are thread-safe and keep no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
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
// On failure the record may be partly filled.
std::optional<std::string> ReadBodyInto(const RecordDesc& desc, void* record,
                                        std::string_view content_type,
                                        std::string_view content_encoding, std::string_view body,
                                        const FormFields* multipart);

// ---- The steps of ReadBodyInto, each usable on its own (fuzzers, benchmarks). ----

// A decoded body larger than this fails the read: a 4 MiB gzip or brotli body
// can otherwise inflate to gigabytes.
inline constexpr std::size_t kMaxDecodedBodySize = std::size_t{32} << 20;

// Undoes the Content-Encoding list `codings` ("gzip", "deflate" in the zlib
// format, "br", "brotli"; comma separated, spaces after commas ignored) in the
// listed order. An item of any other name stops the decoding there; when it
// is the first of several items the body becomes empty. On success `*decoded`
// views `body` or `*storage`. Returns a description of the failure otherwise.
std::optional<std::string> DecodeContentCodings(std::string_view codings, std::string_view body,
                                                std::string* storage, std::string_view* decoded);

// Reads a JSON document into `record`: members matched to fields by JSON key,
// exactly or else by EqualFold, the later of two matching members winning;
// unknown members ignored; null leaves a field as it is; invalid UTF-8 in
// texts becomes U+FFFD. The top level must be an object or null.
std::optional<std::string> ReadJsonInto(const RecordDesc& desc, void* record,
                                        std::string_view json);

// Fills `record` from decoded name=value pairs: names matched to field names
// by EqualFold, unknown names and list fields ignored, an empty value giving
// zero, the last of repeated names winning. Fails on a value that is not a
// base-10 integer for an integer field.
std::optional<std::string> ReadFormInto(const RecordDesc& desc, void* record,
                                        const FormFields& fields);

// Reads an XML document into `record`: each child element of the root whose
// name equals a field name (case-sensitive) fills that field with its own
// character data (integers after trimming white space; empty gives zero); an
// element named after a list field adds one element record read the same way.
// Later elements win; unknown elements are skipped.
std::optional<std::string> ReadXmlInto(const RecordDesc& desc, void* record, std::string_view xml);

// ---- Shared helpers. ----

// A base-10 signed 64-bit integer: an optional "+" or "-" and one or more
// digits, nothing else, within range.
std::optional<std::int64_t> ParseInt64(std::string_view s);

// Equality under Unicode simple case folding for keys made of ASCII (the keys
// of every record): ASCII letters match either case, and KELVIN SIGN and LONG
// S match k and s, which fold to them. Other characters match only
// themselves; bytes outside well-formed UTF-8 count as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace server

// The JSON body reader on the category record, whose bookmark list nests a
// second record. Two checks beyond "no crash":
// - a document the reader accepts is valid JSON to Boost.JSON's own parser,
//   with an object or null at the top;
// - what the reader filled, written by the reply writer and read again,
//   gives the same record: reader and writer agree on every text.
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/models/models.h"
#include "internal/server/body.h"
#include "internal/server/json_writer.h"

namespace {

const server::RecordDesc& kDesc = server::RecordTraits<models::Category>::desc;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  models::Category category;
  if (server::ReadJsonInto(kDesc, &category, json)) return 0;

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  options.max_depth = 100000;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(json, ec, {}, options);
  if (ec) Fail("accepted what Boost.JSON refuses", ec.message());
  if (!doc.is_object() && !doc.is_null()) Fail("accepted a top level that is no object", "");

  std::string written;
  server::AppendJson(written, category);
  models::Category again;
  if (auto failure = server::ReadJsonInto(kDesc, &again, written)) {
    Fail("cannot read its own reply", *failure + " in " + written);
  }
  std::string rewritten;
  server::AppendJson(rewritten, again);
  if (rewritten != written) Fail("round trip changed the record", written + " / " + rewritten);
  return 0;
}

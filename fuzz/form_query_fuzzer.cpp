// Query and form decoding. LookupQuery compares names without decoding them
// into a copy; it must find exactly what a lookup over ParseUrlEncoded's
// decoded arguments finds (the first argument of that name). The decoded
// arguments then fill a record as a urlencoded body does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "internal/models/models.h"
#include "internal/server/body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string name = in.ConsumeRandomLengthString(16);
  const std::string query = in.ConsumeRemainingBytesAsString();

  const server::FormFields fields = server::ParseUrlEncoded(query);
  std::optional<std::string> expected;
  for (const auto& [n, v] : fields) {
    if (n == name) {
      expected = v;
      break;
    }
  }
  if (server::LookupQuery(query, name) != expected) std::abort();

  for (const auto& [n, v] : fields) {
    if (n.empty() && v.empty()) std::abort();  // such arguments are dropped
  }
  models::Bookmark bookmark;
  (void)server::ReadFormInto(server::RecordTraits<models::Bookmark>::desc, &bookmark, fields);
  return 0;
}

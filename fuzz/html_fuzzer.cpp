// The page walk over MyHTML. Each thread keeps its MyHTML tree and cleans it
// between pages, so a page read after another page must give what it gives
// on its own: the input is parsed, then a second document cut from the same
// bytes, then the input again, and the first and last results must agree.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/pagemeta/pagemeta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const pagemeta::PageMetadata first = pagemeta::ParseHtml(html);
  (void)pagemeta::ParseHtml(html.substr(size / 2));
  const pagemeta::PageMetadata again = pagemeta::ParseHtml(html);
  if (first.Title != again.Title || first.Images != again.Images) std::abort();
  return 0;
}

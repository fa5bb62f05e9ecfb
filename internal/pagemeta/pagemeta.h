// FetchPageMetadata: downloads a page and reads its title and Open Graph images.
//
// The download runs on libcurl's multi interface driven by the caller's event
// loop: a waiting fetch holds no thread. One process-wide client keeps the
// connection pool. A fetch ends after 15 s in all or when the body passes 5 MiB.
//
// Thread-safety: FetchPageMetadata may be awaited from any thread of the loop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace pagemeta {

struct PageMetadata {
  std::string Title;
  std::vector<std::string> Images;
};

struct FetchResult {
  bool ok = false;
  PageMetadata meta;
  std::string error;  // the failure's description; never shown to clients or logged
};

boost::asio::awaitable<FetchResult> FetchPageMetadata(std::string url);

// The document walk alone: parses `html` as UTF-8 and collects title and images.
PageMetadata ParseHtml(std::string_view html);

}  // namespace pagemeta

// FetchPageMetadata: downloads a page and reads its title and Open Graph images.
//
// The download runs on libcurl's multi interface driven by an event loop: a
// waiting fetch holds no thread. One process-wide client, created on first
// use, keeps the connection pool (at most 100 idle connections, each closed
// after 90 s idle) and runs the multi handle on one thread of its own, because
// the multi handle must only ever be touched from one thread and callers come
// from any thread of any io_context. A fetch ends after 15 s in all (parse
// included) or when the decoded body of a reply passes 5 MiB. Pages are
// parsed on a small pool of the client, so that a long parse stalls neither
// other downloads nor the caller's event loop; the caller resumes on its own
// executor.
//
// Proxies come from the environment, read once when the client is created:
// http_proxy, then HTTP_PROXY, for http addresses; https_proxy, then
// HTTPS_PROXY, for https addresses; no_proxy, then NO_PROXY, for the
// exceptions. The lower-case form wins when both are set and non-empty.
//
// Thread-safety: FetchPageMetadata and ParseHtml may be called from any thread,
// concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Downloads `url` (http or https only; no scheme is guessed) following
// redirects, and reads the page when the final reply is text/html.
// REQUIRES: the caller's io_context keeps running until the fetch resumes it
// (the fetch holds work on it, so run() does not return before).
boost::asio::awaitable<FetchResult> FetchPageMetadata(std::string url);

// The document walk alone: parses `html` as UTF-8 and collects title and images.
PageMetadata ParseHtml(std::string_view html);

// As ParseHtml, but gives up once `deadline` has passed (checked every few
// KiB of input): some pages take time that grows with the square of their
// nesting depth. nullopt when it gave up or MyHTML could not allocate.
std::optional<PageMetadata> ParseHtmlUntil(std::string_view html,
                                           std::chrono::steady_clock::time_point deadline);

// The bounds of one fetch.
struct FetchLimits {
  std::chrono::milliseconds total{15000};          // whole fetch, across redirects
  std::chrono::milliseconds tls_handshake{10000};  // from TCP connect to TLS done
  size_t max_body = 5 * 1024 * 1024;               // decoded bytes of one reply
};

// For tests only: the limits of fetches that start after the call.
void SetFetchLimitsForTesting(const FetchLimits& limits);

// Proxy settings as the environment gives them, by the precedence above.
struct ProxySettings {
  std::string http;      // proxy for http addresses; empty: none
  std::string https;     // proxy for https addresses; empty: none
  std::string no_proxy;  // hosts reached directly, in libcurl's NOPROXY form
};
ProxySettings ProxySettingsFromEnvironment();

}  // namespace pagemeta

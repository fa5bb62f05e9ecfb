// The start-up banner printed once the socket is bound.
#pragma once

#include <cstddef>
#include <string>

namespace server {

struct BannerInfo {
  std::string host = "0.0.0.0";
  std::string port = "3000";
  std::size_t handlers = 0;
  int pid = 0;
  bool color = true;
};

// The framed block, with colour escapes when info.color is set.
std::string FormatBanner(const BannerInfo& info);

// True unless TERM is "dumb", NO_COLOR is "1" or standard output is no terminal.
bool BannerWantsColor();

}  // namespace server

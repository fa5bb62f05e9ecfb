/*
 * Builds the framed start-up block: a title row and a local URL row, both coloured, then a row
 * naming the bound host and port, a blank row, and two rows of dotted label and value pairs. Every
 * row is padded to kWidth columns before Painter wraps it in escape codes, so the escapes never
 * count toward the width. BannerWantsColor picks the colour setting from the environment and
 * whether standard output is a terminal.
 */
#include "internal/server/banner.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace server {
namespace {

constexpr std::string_view kName = "Bookmarks HTTP";
constexpr std::string_view kVersion = "v1.0.0";
constexpr std::size_t kWidth = 49;  // inner width of the frame

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kCyan = "\x1b[1;36m";
constexpr std::string_view kGreen = "\x1b[1;32m";

// With color off, the text comes back unchanged; otherwise it is wrapped in the given escape code
// and kReset.
struct Painter {
  bool color;
  std::string paint(std::string_view text, std::string_view code) const {
    if (!color) return std::string(text);
    return std::string(code) + std::string(text) + std::string(kReset);
  }
};

std::string Centered(std::string_view text) {
  // Text of kWidth columns or more gets no padding. When the padding is odd, the extra space goes
  // on the right: a 14-column title leaves 35, split as 17 on the left and 18 on the right.
  const std::size_t pad = text.size() < kWidth ? kWidth - text.size() : 0;
  return std::string(pad / 2, ' ') + std::string(text) + std::string(pad - pad / 2, ' ');
}

// "Handlers ............ 17": label, dots and value filling `width` columns.
std::string Dotted(std::string_view label, std::string_view value, std::size_t width) {
  // The 2 counts the spaces on either side of the dots. For "Handlers", "17" and a width of 24:
  // used is 12, giving 12 dots and 24 columns in all. At least one dot is always kept.
  const std::size_t used = label.size() + value.size() + 2;
  const std::size_t dots = used < width ? width - used : 1;
  return std::string(label) + " " + std::string(dots, '.') + " " + std::string(value);
}

}  // namespace

std::string FormatBanner(const BannerInfo& info) {
  const Painter p{info.color};
  // kWidth + 2 dashes, because each row adds one space on each side of its kWidth columns of
  // content.
  const std::string top = " ┌" + [] {
    std::string s;
    for (std::size_t i = 0; i < kWidth + 2; ++i) s += "─";
    return s;
  }() + "┐\n";
  std::string bottom = top;
  // The corner glyphs take several bytes in UTF-8, so the replacement length is their byte count.
  bottom.replace(bottom.find("┌"), std::strlen("┌"), "└");
  bottom.replace(bottom.rfind("┐"), std::strlen("┐"), "┘");

  // Every row is kWidth columns before painting, so the frame stays aligned.
  const auto line = [](const std::string& painted) { return " │ " + painted + " │\n"; };
  const std::string title = std::string(kName) + " " + std::string(kVersion);
  // Always points at the loopback address, whatever host the socket is bound to.
  const std::string url = "http://127.0.0.1:" + info.port;
  const std::string bound = "(bound on host " + info.host + " and port " + info.port + ")";
  // half is 24, and the right column is 49 - 24 - 2 = 23. With the two-space gap between them,
  // each pair row comes to exactly kWidth columns.
  const std::size_t half = (kWidth - 1) / 2;
  const std::string row1 = Dotted("Handlers", std::to_string(info.handlers), half) + "  " +
                           Dotted("Processes", "1", kWidth - half - 2);
  const std::string row2 = Dotted("Prefork", "Disabled", half) + "  " +
                           Dotted("PID", std::to_string(info.pid), kWidth - half - 2);

  std::string out = top;
  out += line(p.paint(Centered(title), kCyan));
  out += line(p.paint(Centered(url), kGreen));
  out += line(Centered(bound));
  out += line(std::string(kWidth, ' '));
  out += line(row1);
  out += line(row2);
  out += bottom;
  return out;
}

bool BannerWantsColor() {
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  // Only the exact value "1" turns colour off; other values of NO_COLOR leave it on.
  if (no_color != nullptr && std::string_view(no_color) == "1") return false;
  return isatty(STDOUT_FILENO) == 1;
}

}  // namespace server

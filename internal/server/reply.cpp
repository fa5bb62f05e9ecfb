/*
 * Turns a finished RequestContext into reply bytes: a status line with reason phrase and Date,
 * then Content-Type, Content-Length, the context's own headers and an optional Connection line.
 * The date is cached in two static 29-byte slots. RefreshHttpDate fills the slots alternately, and
 * CurrentHttpDate reads them through an atomic index, filling a slot itself if none is ready yet.
 */
#include "internal/server/reply.h"

#include <atomic>
#include <charconv>
#include <ctime>

namespace server {

// Any code missing from this table, including valid ones such as 203, gets the generic phrase.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown Status Code";
  }
}

// Writes exactly 29 bytes at fixed offsets and adds no terminating null. The day name is at 0, the
// day at 5, the month at 8, the year at 12, the time from 17 to 24 and " GMT" at 25.
void FormatHttpDate(long long unix_seconds, char out[29]) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  char* p = out;
  // tm_wday counts from Sunday as 0, so wday 3 starts at offset 9, giving "Wed".
  std::copy_n(kDays + tm.tm_wday * 3, 3, p);
  p[3] = ',';
  p[4] = ' ';
  two(p + 5, tm.tm_mday);
  p[7] = ' ';
  std::copy_n(kMonths + tm.tm_mon * 3, 3, p + 8);
  p[11] = ' ';
  const int year = tm.tm_year + 1900;
  // The year is written as two two-digit halves, so 1994 becomes 19 then 94, and only its last
  // four digits are kept.
  two(p + 12, (year / 100) % 100);
  two(p + 14, year % 100);
  p[16] = ' ';
  two(p + 17, tm.tm_hour);
  p[19] = ':';
  two(p + 20, tm.tm_min);
  p[22] = ':';
  two(p + 23, tm.tm_sec);
  std::copy_n(" GMT", 4, p + 25);
}

namespace {
// Two slots: the timer writes the one readers are not pointed at, then flips.
// A reader would have to stall for a whole second to see a slot being rewritten.
char g_dates[2][29];
std::atomic<int> g_current{-1};
}  // namespace

void RefreshHttpDate() {
  // With no slot yet (-1) the first write goes to slot 0; after that, writes alternate between the
  // two slots.
  const int next = g_current.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  FormatHttpDate(static_cast<long long>(std::time(nullptr)), g_dates[next]);
  // Release pairs with the readers' acquire load, so a reader that sees the new index also sees
  // the formatted bytes.
  g_current.store(next, std::memory_order_release);
}

std::string_view CurrentHttpDate() {
  int i = g_current.load(std::memory_order_acquire);
  if (i < 0) {
    RefreshHttpDate();
    i = g_current.load(std::memory_order_acquire);
  }
  return {g_dates[i], 29};
}

namespace {
void AppendStatusLine(std::string& out, int status) {
  char code[16];
  // Any int needs at most 11 characters, so the conversion cannot run out of room.
  auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  (void)ec;
  out += "HTTP/1.1 ";
  out.append(code, end);
  out += ' ';
  out += ReasonPhrase(status);
  out += "\r\nDate: ";
  out += CurrentHttpDate();
  out += "\r\n";
}

void AppendContentLength(std::string& out, std::size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out += "Content-Length: ";
  out.append(digits, end);
  out += "\r\n";
}
}  // namespace

std::string_view FrameReply(const RequestContext& ctx, bool head, ConnectionHeader conn,
                            std::string& out) {
  const int status = ctx.status();
  const std::string& body = ctx.reply_body();
  AppendStatusLine(out, status);
  // A 204 gets neither Content-Type nor Content-Length, and no body is returned for it.
  const bool no_body = status == 204;
  if (!no_body) {
    // An explicit type wins; otherwise only a non-empty body gets the plain-text default.
    if (!ctx.content_type().empty()) {
      out += "Content-Type: ";
      out += ctx.content_type();
      out += "\r\n";
    } else if (!body.empty()) {
      out += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    // HEAD replies still carry the full body's length, although the body itself is dropped below.
    AppendContentLength(out, body.size());
  }
  for (std::size_t i = 0; i < ctx.reply_header_count(); ++i) {
    const auto& [name, value] = ctx.reply_header(i);
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (conn == ConnectionHeader::kClose) out += "Connection: close\r\n";
  if (conn == ConnectionHeader::kKeepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  // The returned view points into the context's reply body, so the context must outlive sending
  // it.
  if (no_body || head) return {};
  return body;
}

// Unlike FrameReply, this appends the body to out, so out holds the entire reply.
void FramePlainReply(int status, std::string_view content_type, std::string_view body,
                     std::string& out) {
  AppendStatusLine(out, status);
  out += "Content-Type: ";
  out += content_type;
  out += "\r\n";
  AppendContentLength(out, body.size());
  out += "Connection: close\r\n\r\n";
  out += body;
}

}  // namespace server

// Reply framing: the exact bytes of a reply's status line and header block.
#pragma once

#include <string>
#include <string_view>

#include "internal/server/context.h"

namespace server {

// The standard reason phrase of `status` ("OK", "Not Found", ...).
std::string_view ReasonPhrase(int status);

// Current time as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), refreshed
// once a second by StartDateClock's timer; lock-free to read.
std::string_view CurrentHttpDate();
// Formats `unix_seconds` as an IMF-fixdate into `out` (29 bytes).
void FormatHttpDate(long long unix_seconds, char out[29]);
// Refreshes the cached date now; the server calls it once a second.
void RefreshHttpDate();

enum class ConnectionHeader { kNone, kClose, kKeepAlive };

// Appends the status line and header block of the reply in `ctx` to `out`.
// Returns the body to send after it (empty for 204 and HEAD replies).
std::string_view FrameReply(const RequestContext& ctx, bool head, ConnectionHeader conn,
                            std::string& out);

// A complete plain-text reply that the server makes without a context
// (connection-level errors): always closes the connection.
void FramePlainReply(int status, std::string_view content_type, std::string_view body,
                     std::string& out);

}  // namespace server

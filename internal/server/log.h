// The process-wide logger's fatal call: writes the local date and time, a space
// and the message to standard error, then exits with status 1.
#pragma once

#include <string_view>

namespace server {

[[noreturn]] void LogFatal(std::string_view message);

}  // namespace server

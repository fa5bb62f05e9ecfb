/*
 * Builds the whole fatal line in one string and writes it with a single fwrite, flushing before
 * the process exits.
 */
#include "internal/server/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace server {

void LogFatal(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The count excludes the terminating null, so the line takes only the stamp's own characters.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace server

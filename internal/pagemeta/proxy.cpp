// Proxy settings from the environment.
//
// libcurl would read only some of these variables by itself (never upper-case
// HTTP_PROXY), so the client reads them all here and sets the proxy of every
// request explicitly.

#include <cstdlib>
#include <string>

#include "internal/pagemeta/pagemeta.h"

namespace pagemeta {
namespace {

// The lower-case form first, as curl and most Unix tools read them; a
// variable that is set but empty counts as unset.
std::string Lookup(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return std::string();
}

}  // namespace

ProxySettings ProxySettingsFromEnvironment() {
  ProxySettings settings;
  settings.http = Lookup("http_proxy", "HTTP_PROXY");
  settings.https = Lookup("https_proxy", "HTTPS_PROXY");
  settings.no_proxy = Lookup("no_proxy", "NO_PROXY");
  return settings;
}

}  // namespace pagemeta

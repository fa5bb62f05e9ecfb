// Which proxy variables of the environment count.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "internal/pagemeta/pagemeta.h"

namespace pagemeta {
namespace {

// Each case sets its environment pairs in the order listed and expects the http, https and
// no_proxy values that the settings should read back.
struct EnvCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  ProxySettings want;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// In EmptyLowerCaseCountsAsUnset, an empty http_proxy falls through to HTTP_PROXY's value, and an
// empty no_proxy falls through to NO_PROXY's "*".
const EnvCase kEnvCases[] = {
    {"NoneSet", {}, {"", "", ""}},
    {"UpperCaseAlone",
     {{"HTTP_PROXY", "http://up:1"}, {"HTTPS_PROXY", "http://up:2"}, {"NO_PROXY", "up.test"}},
     {"http://up:1", "http://up:2", "up.test"}},
    {"LowerCaseAlone",
     {{"http_proxy", "http://low:1"}, {"https_proxy", "http://low:2"}, {"no_proxy", "low.test"}},
     {"http://low:1", "http://low:2", "low.test"}},
    {"LowerCaseWins",
     {{"http_proxy", "http://low:1"},
      {"HTTP_PROXY", "http://up:1"},
      {"https_proxy", "http://low:2"},
      {"HTTPS_PROXY", "http://up:2"},
      {"no_proxy", "low.test"},
      {"NO_PROXY", "up.test"}},
     {"http://low:1", "http://low:2", "low.test"}},
    {"EmptyLowerCaseCountsAsUnset",
     {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
     {"http://up:1", "", "*"}},
    {"SchemesKeptApart", {{"https_proxy", "http://tls:3"}}, {"", "http://tls:3", ""}},
};

class ProxyEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ProxyEnvTest, ReadsByPrecedence) {
  // All six names are cleared before every case, so variables from the shell or from an earlier
  // case cannot leak into this one.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : GetParam().env) setenv(name, value, 1);
  ProxySettings got = ProxySettingsFromEnvironment();
  EXPECT_EQ(got.http, GetParam().want.http);
  EXPECT_EQ(got.https, GetParam().want.https);
  EXPECT_EQ(got.no_proxy, GetParam().want.no_proxy);
}

// Each name in kEnvCases becomes the test name, so names must stay unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Environments, ProxyEnvTest, ::testing::ValuesIn(kEnvCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pagemeta

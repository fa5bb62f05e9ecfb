// Checks our tokens against a widely used JSON Web Token library (the npm
// package jsonwebtoken, run with node) in both directions. The package is
// installed into tests/node_modules on first use. Without node or npm the test
// fails: a silent skip would hide that the check never ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/app/auth/token.h"

namespace auth {
namespace {

namespace fs = std::filesystem;

// Not ASCII on purpose: both sides must key the HMAC with the UTF-8 bytes.
constexpr const char* kKey = "interop-ключ";

const fs::path kTestsDir = fs::absolute(fs::path(__FILE__).parent_path());

// Installs jsonwebtoken unless present. The lock keeps concurrently running
// test processes from installing into the same folder at once.
void EnsureJsonwebtoken() {
  const fs::path modules = kTestsDir / "node_modules";
  fs::create_directories(modules);
  const int fd = open((modules / ".install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // released by close
  if (!fs::exists(modules / "jsonwebtoken" / "package.json")) {
    const std::string cmd =
        "npm install --no-save --no-audit --no-fund --loglevel=error --prefix '" +
        kTestsDir.string() + "' jsonwebtoken";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "npm is needed: " << cmd;
  }
  close(fd);
}

// Runs `script` with node, the environment carrying the key and `input`;
// returns its standard output split into lines.
std::vector<std::string> RunNode(const std::string& script, const std::string& input) {
  const fs::path file =
      fs::path(testing::TempDir()) / ("auth_interop_" + std::to_string(getpid()) + ".js");
  std::ofstream(file) << "const jwt = require(process.env.JWT_MODULE);\n"
                         "const key = process.env.JWT_KEY, input = process.env.JWT_INPUT;\n"
                      << script;
  setenv("JWT_MODULE", (kTestsDir / "node_modules" / "jsonwebtoken").c_str(), 1);
  setenv("JWT_KEY", kKey, 1);
  setenv("JWT_INPUT", input.c_str(), 1);
  const std::string cmd = "node '" + file.string() + "'";
  std::vector<std::string> lines;
  FILE* out = popen(cmd.c_str(), "r");
  if (out == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return lines;
  }
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = pclose(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node failed: " << cmd;
  fs::remove(file);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::int64_t Now() { return UnixSeconds(std::chrono::system_clock::now()); }

TEST(AuthInteropTest, JsonwebtokenVerifiesOurTokens) {
  ASSERT_NO_FATAL_FAILURE(EnsureJsonwebtoken());
  const std::int64_t exp = Now() + kTokenLifetimeSeconds;
  const std::string token = *IssueToken("user+<tag>@example.com", exp, kKey);
  const std::vector<std::string> out = RunNode(
      "console.log(JSON.stringify(jwt.verify(input, key, {algorithms: ['HS256']})));\n", token);
  const std::string expected =
      R"({"email":"user+<tag>@example.com","exp":)" + std::to_string(exp) + "}";
  EXPECT_EQ(out, std::vector<std::string>{expected});
}

TEST(AuthInteropTest, TokensOfJsonwebtokenPassOurCheck) {
  ASSERT_NO_FATAL_FAILURE(EnsureJsonwebtoken());
  const std::vector<std::string> tokens = RunNode(
      "for (const algorithm of ['HS256', 'HS384', 'HS512'])\n"
      "  console.log(jwt.sign({email: input, exp: Math.floor(Date.now() / 1000) + 3600}, key,\n"
      "                       {algorithm}));\n",
      "Пользователь@example.com");
  ASSERT_EQ(tokens.size(), 3u);
  for (const std::string& token : tokens) {
    const std::optional<VerifiedToken> v = VerifyToken(token, kKey, Now());
    ASSERT_TRUE(v.has_value()) << token;
    EXPECT_EQ(v->email, "Пользователь@example.com") << token;
    EXPECT_EQ(VerifyToken(token, "another key", Now()), std::nullopt) << token;
  }
}

}  // namespace
}  // namespace auth

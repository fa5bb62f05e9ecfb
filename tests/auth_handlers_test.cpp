// Login, the token check and the protected profile route as clients see them,
// against an in-process server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/app/auth/auth.h"
#include "internal/app/auth/middleware.h"
#include "internal/app/auth/settings.h"
#include "internal/app/auth/token.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace auth {
namespace {

using testing_support::Exchange;
using testing_support::Reply;

// The email has an upper-case letter, so the cases below can show that the comparison is exact,
// byte for byte.
constexpr const char* kEmail = "User@example.com";
constexpr const char* kKey = "handlers-test-key";

// A token signed with the test key whose claims are `claims` exactly.
std::string SignHs256(std::string_view claims) {
  // The header names only alg and has no typ. Both segments are unpadded base64url, and the
  // signing input is the two joined by a dot.
  std::string token = Base64UrlEncode(R"({"alg":"HS256"})") + "." + Base64UrlEncode(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC-SHA256 keyed with the bytes of kKey; len receives the 32-byte digest length.
  HMAC(EVP_sha256(), kKey, static_cast<int>(std::strlen(kKey)),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &len);
  return token + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

class AuthHandlersTest : public ::testing::Test {
 protected:
  // The settings must be installed before the server starts, because Login and JWTMiddleware read
  // them. On the profile route JWTMiddleware comes before GetProfile in the handler list, so it
  // can refuse the request first. Start returns the port that the helpers below connect to.
  void SetUp() override {
    SetAuthSettings({kEmail, "s3cret", kKey});
    auto api = server_->Group("/api");
    api.Post("/auth/login", {Login});
    api.Get("/auth/profile", {JWTMiddleware(), GetProfile});
    port_ = server_.Start();
  }

  // Builds the login request by hand. Content-Length comes from the body size, and each entry in
  // headers must already end in CRLF.
  Reply Post(const std::string& headers, const std::string& body) {
    return Exchange(port_, "POST /api/auth/login HTTP/1.1\r\nHost: x\r\n" + headers +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                               body);
  }
  Reply Profile(const std::string& headers) {
    // A GET with no body; the added CRLF ends the header block after the caller's headers.
    return Exchange(port_, "GET /api/auth/profile HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
  }

  testing_support::TestServer server_;
  std::uint16_t port_ = 0;
};

constexpr const char* kJson = "Content-Type: application/json\r\n";

// Credentials that do not match get 401 with one message: a lowercase email, a password with a
// trailing space, an empty object or the JSON null. Input that cannot be read gets 400 with
// another: a numeric email, an empty body or a missing Content-Type.
TEST_F(AuthHandlersTest, LoginRefusesWithTheRightReply) {
  const struct {
    std::string headers, body;
    int status;
    std::string error;
  } cases[] = {
      {kJson, "{}", 401, "Неверный email или пароль"},
      {kJson, "null", 401, "Неверный email или пароль"},
      {kJson, R"({"email":"user@example.com","password":"s3cret"})", 401,
       "Неверный email или пароль"},
      {kJson, R"({"email":"User@example.com","password":"s3cret "})", 401,
       "Неверный email или пароль"},
      {kJson, R"({"email":5,"password":"s3cret"})", 400, "Неверный формат запроса"},
      {kJson, "", 400, "Неверный формат запроса"},
      {"", R"({"email":"User@example.com","password":"s3cret"})", 400, "Неверный формат запроса"},
  };
  for (const auto& c : cases) {
    const Reply r = Post(c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Error replies are JSON too, whatever the status.
    EXPECT_EQ(r.Get("Content-Type"), "application/json") << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.body;
  }
}

TEST_F(AuthHandlersTest, IssuedTokenOpensTheProfile) {
  // The key is spelled EMAIL, in capitals, and the login is still accepted.
  const Reply login = Post(kJson, R"({"EMAIL":"User@example.com","password":"s3cret"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string prefix = R"({"token":")";
  ASSERT_TRUE(login.body.starts_with(prefix) && login.body.ends_with("\"}")) << login.body;
  // Cuts off the {"token":" prefix and the closing two characters "} to leave the bare token.
  const std::string token = login.body.substr(prefix.size(), login.body.size() - prefix.size() - 2);

  // The header name is written in lower case and still works, because header names are matched
  // without regard to case.
  const Reply profile = Profile("authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.body, R"({"email":"User@example.com","name":"Зорун"})");
}

// Every refusal is a 401 with no WWW-Authenticate header. The messages form three groups: no
// header or an empty value; a value that is not exactly "Bearer " plus one token (lowercase
// bearer, two spaces, Basic, no token); and a well-formed token that fails verification.
TEST_F(AuthHandlersTest, TokenCheckRefusesWithTheRightReply) {
  const std::int64_t now = UnixSeconds(std::chrono::system_clock::now());
  // Expires in the current second, and verification wants exp strictly later than that second, so
  // this token is refused as expired.
  const std::string expired = *IssueToken(kEmail, now, kKey);
  // Not expired, but signed with another key, so only the signature check refuses it.
  const std::string foreign = *IssueToken(kEmail, now + 60, "another key");
  // exp 0 is accepted like an absent exp, so this properly signed token fails only because it
  // lacks an email.
  const std::string no_email = SignHs256(R"({"exp":0})");
  // The email claim is a number and not text, so the middleware refuses it.
  const std::string number_email = SignHs256(R"({"email":7})");
  const struct {
    std::string headers, error;
  } cases[] = {
      {"", "Отсутствует токен авторизации"},
      {"Authorization:\r\n", "Отсутствует токен авторизации"},
      {"Authorization: Bearer\r\n", "Неверный формат токена"},
      {"Authorization: Bearer   \r\n", "Неверный формат токена"},
      {"Authorization: bearer " + foreign + "\r\n", "Неверный формат токена"},
      {"Authorization: Bearer  " + foreign + "\r\n", "Неверный формат токена"},
      {"Authorization: Basic dTpw\r\n", "Неверный формат токена"},
      {"Authorization: Bearer " + expired + "\r\n", "Недействительный токен"},
      {"Authorization: Bearer " + foreign + "\r\n", "Недействительный токен"},
      {"Authorization: Bearer " + no_email + "\r\n", "Недействительный токен"},
      {"Authorization: Bearer " + number_email + "\r\n", "Недействительный токен"},
  };
  for (const auto& c : cases) {
    const Reply r = Profile(c.headers);
    EXPECT_EQ(r.status, 401) << c.headers;
    EXPECT_EQ(r.Get("WWW-Authenticate"), std::nullopt) << c.headers;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.headers;
  }
}

}  // namespace
}  // namespace auth

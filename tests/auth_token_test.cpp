/*
 * Tests the token module at the fixed moment kNow: base64url coding, issuing HS256 tokens,
 * verifying a token against a key and a time, and sorting Authorization header values. Sign
 * encodes a header and claims, then SignSegments signs the two segments exactly as given. This
 * lets a case carry padding, odd characters or a hash other than SHA-256 and still get past the
 * signature check, so each later rule can be reached on its own.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/auth/token.h"

namespace auth {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kKey = "test-key";
// Every verification below runs at this whole second.
constexpr std::int64_t kNow = 1'700'000'000;

// Signs the two segments exactly as given, so that tests can craft segments the
// issuer would never write and still reach the rules after the signature.
std::string SignSegments(std::string_view header_seg, std::string_view claims_seg,
                         const EVP_MD* md = EVP_sha256(), std::string_view key = kKey) {
  std::string token = std::string(header_seg) + "." + std::string(claims_seg);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // md picks the hash, so one helper can make HS256, HS384 and HS512 signatures.
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &len);
  return token + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

std::string Sign(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                 std::string_view key = kKey) {
  return SignSegments(Base64UrlEncode(header), Base64UrlEncode(claims), md, key);
}

// Fixes the header to HS256, so these cases differ only in their claims.
std::string Hs256(std::string_view claims) { return Sign(R"({"alg":"HS256"})", claims); }

std::string WithSignature(std::string_view token, std::string_view signature) {
  // Keeps everything up to and including the last dot and puts in a new signature. The signed
  // segments stay as they were, so only the signature is wrong.
  return std::string(token.substr(0, token.rfind('.') + 1)) + Base64UrlEncode(signature);
}

// Sets the lowest of the bits that a segment's last character carries beyond
// its last whole byte. REQUIRES: the segment's length is not a multiple of 4.
std::string WithLeftoverBits(std::string seg) {
  EXPECT_NE(seg.size() % 4, 0u) << "no leftover bits in " << seg;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // ORing the 6-bit index with 1 sets its lowest bit, which always lies past the last whole byte.
  // For 23 characters, 23 % 4 = 3 characters give 18 bits: 16 make two bytes and 2 are left over.
  // A final 'A' (0) becomes 'B' (1).
  seg.back() = kAlphabet[kAlphabet.find(seg.back()) | 1];
  return seg;
}

TEST(Base64UrlTest, EncodesAndDecodesUnpadded) {
  const struct {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    EXPECT_EQ(Base64UrlDecode(c.text), std::string(c.bytes)) << c.text;
  }
  // "Zh" differs from "Zg" only in the lowest bit of h, which falls outside the decoded byte, so
  // both give "f".
  EXPECT_EQ(Base64UrlDecode("Zh"), "f") << "leftover bits are ignored";
  // Refused: any = padding, a lone leftover character (length % 4 == 1, as in "Z" and "Zm9vY"),
  // the standard-alphabet + and /, and whitespace.
  for (std::string_view bad : {"Zg==", "Zg=", "Z", "Zm9vY", "Zm+v", "Zm/v", "Zm9v\n", "Zm 9v"}) {
    EXPECT_EQ(Base64UrlDecode(bad), std::nullopt) << bad;
  }
}

TEST(IssueTokenTest, WritesTheExactBytes) {
  // Reference computed outside this code base (openssl dgst -hmac).
  const std::optional<std::string> token = IssueToken("a<b>&c@example.com", 1700000000, "secret");
  // A fixed expected string pins the header, claims and signature byte for byte.
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJlbWFpbCI6ImFcdTAwM2NiXHUwMDNlXHUwMDI2Y0BleGFtcGxlLmNvbSIsImV4cCI6MTcwMDAwMDAwMH0."
            "lBzl97O8kKTU2GVYy33gCPyzQJ7fgNCSzrFovfhAmpA");

  // A negative exp is still issued, and the non-ASCII email is written as raw UTF-8 and not
  // escaped.
  const std::string other = *IssueToken("Пользователь@пример.рф", -5, kKey);
  const std::size_t dot1 = other.find('.');
  const std::size_t dot2 = other.rfind('.');
  EXPECT_EQ(other.substr(0, dot1 + 1), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.");
  EXPECT_EQ(Base64UrlDecode(other.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"email":"Пользователь@пример.рф","exp":-5})");
  // The HMAC-SHA256 digest is 32 bytes: 256 bits / 6 rounds up to 43 unpadded characters.
  EXPECT_EQ(other.size() - dot2 - 1, 43u);

  // An empty key issues nothing.
  EXPECT_EQ(IssueToken("a@b.c", kNow, ""), std::nullopt);
}

TEST(IssueTokenTest, ExpiresOneDayAfterTheWholeSecondOfIssue) {
  using namespace std::chrono;
  const system_clock::time_point noon = sys_days{2024y / March / 10} + 12h;
  // ExpiryFor cuts the time to its whole second and then adds the token lifetime, so the extra 700
  // ms has no effect.
  EXPECT_EQ(ExpiryFor(noon + 700ms), 1710158400);
  // Within one second every login gets the same token.
  EXPECT_EQ(ExpiryFor(noon), ExpiryFor(noon + 999ms));
  EXPECT_EQ(IssueToken("a@b.c", ExpiryFor(noon), kKey),
            IssueToken("a@b.c", ExpiryFor(noon + 999ms), kKey));
  // UnixSeconds rounds toward the past: 300 ms before the epoch gives -1, not 0.
  EXPECT_EQ(UnixSeconds(system_clock::time_point{} - 300ms), -1) << "toward the past";
}

// The rules these cases cover: alg must be exactly HS256, HS384 or HS512, and the signature must
// be made with that hash. The token must have exactly three unpadded base64url segments. A
// repeated member counts with its last value. exp must be a number whose whole second is later
// than now's; 0 counts as no limit. nbf must not be later than now's second.
TEST(VerifyTokenTest, AcceptsAndRefusesByTheRules) {
  const std::string exp_soon = R"({"email":"a@b.c","exp":1700000010})";
  const std::string header256 = Base64UrlEncode(R"({"alg":"HS256"})");
  const std::string claims_seg = Base64UrlEncode(exp_soon);
  // Its length is not a multiple of 4, so the padding and leftover-bit cases can use it.
  const std::string odd_claims = Base64UrlEncode(R"({"email":"a@b.c"})");  // 23 characters
  // Expires 10 s after kNow, so it is valid at kNow.
  const std::string issued = *IssueToken("a@b.c", kNow + 10, kKey);
  // The raw 32-byte digest, so the cases below can cut it to 31 bytes or add one byte.
  const std::string signature = *Base64UrlDecode(issued.substr(issued.rfind('.') + 1));
  const struct {
    std::string name, token;
    bool valid;
  } cases[] = {
      {"issued here", issued, true},
      {"HS256", Sign(R"({"alg":"HS256","typ":"JWT"})", exp_soon), true},
      {"HS384", Sign(R"({"alg":"HS384"})", exp_soon, EVP_sha384()), true},
      {"HS512", Sign(R"({"alg":"HS512"})", exp_soon, EVP_sha512()), true},
      {"alg none, empty signature", Base64UrlEncode(R"({"alg":"none"})") + "." + claims_seg + ".",
       false},
      {"alg in lower case", Sign(R"({"alg":"hs256"})", exp_soon), false},
      {"public-key alg", Sign(R"({"alg":"RS256"})", exp_soon), false},
      {"alg missing", Sign(R"({"typ":"JWT"})", exp_soon), false},
      {"alg not a string", Sign(R"({"alg":256})", exp_soon), false},
      {"wrong key", Sign(R"({"alg":"HS256"})", exp_soon, EVP_sha256(), "other-key"), false},
      {"HS256 signature under HS512", Sign(R"({"alg":"HS512"})", exp_soon, EVP_sha256()), false},
      {"signature one byte short", WithSignature(issued, signature.substr(0, 31)), false},
      {"signature one byte long", WithSignature(issued, signature + "x"), false},
      {"header not an object", Sign(R"(["HS256"])", exp_soon), false},
      {"claims not an object", Hs256("1700000010"), false},
      {"claims not JSON", Hs256(R"({"exp":1700000010,})"), false},
      {"claims empty", Hs256(""), false},
      // Segments.
      {"two segments", header256 + "." + claims_seg, false},
      {"four segments", issued + ".e30", false},
      {"empty fourth segment", issued + ".", false},
      {"= padding", SignSegments(header256, odd_claims + "=="), false},
      {"+ character", SignSegments(header256, "e30+"), false},
      {"single character over", SignSegments(header256, Base64UrlEncode("{} ") + "A"), false},
      {"leftover bits set in claims", SignSegments(header256, WithLeftoverBits(odd_claims)), true},
      {"leftover bits set in signature", WithLeftoverBits(issued), true},
      // Repeated members: the last counts.
      {"exp repeated, last in time", Hs256(R"({"email":"a","exp":1,"exp":1700000010})"), true},
      {"exp repeated, last past", Hs256(R"({"email":"a","exp":1700000010,"exp":1})"), false},
      {"alg repeated", Sign(R"({"alg":"none","alg":"HS256"})", exp_soon), true},
      // Expiry: whole seconds, strictly before.
      {"exp absent", Hs256(R"({"email":"a"})"), true},
      {"exp 0", Hs256(R"({"email":"a","exp":0})"), true},
      {"exp 0.0", Hs256(R"({"email":"a","exp":0.0})"), true},
      {"exp past", Hs256(R"({"email":"a","exp":1699999999})"), false},
      {"exp this second", Hs256(R"({"email":"a","exp":1700000000})"), false},
      {"exp next second", Hs256(R"({"email":"a","exp":1700000001})"), true},
      {"exp fraction within this second", Hs256(R"({"email":"a","exp":1700000000.9})"), false},
      {"exp fraction of next second", Hs256(R"({"email":"a","exp":1700000001.2})"), true},
      {"exp exponent form", Hs256(R"({"email":"a","exp":17.00000001e8})"), true},
      {"exp negative fraction", Hs256(R"({"email":"a","exp":-0.5})"), false},
      {"exp string of digits", Hs256(R"({"email":"a","exp":"1800000000"})"), false},
      {"exp null", Hs256(R"({"email":"a","exp":null})"), false},
      {"exp true", Hs256(R"({"email":"a","exp":true})"), false},
      {"exp array", Hs256(R"({"email":"a","exp":[1800000000]})"), false},
      // Not-before: not earlier than the whole second.
      {"nbf future", Hs256(R"({"email":"a","nbf":1700000001})"), false},
      {"nbf this second", Hs256(R"({"email":"a","nbf":1700000000.9})"), true},
      {"nbf 0", Hs256(R"({"email":"a","nbf":0})"), true},
      {"nbf string", Hs256(R"({"email":"a","nbf":"0"})"), false},
      // Other claims are not looked at.
      {"iat future", Hs256(R"({"email":"a","iat":1800000000})"), true},
      {"iat and aud of any type", Hs256(R"({"email":"a","iat":"x","aud":[1]})"), true},
  };
  for (const auto& c : cases) {
    // Only whether verification succeeds is compared here; the email is checked in the next test.
    EXPECT_EQ(VerifyToken(c.token, kKey, kNow).has_value(), c.valid) << c.name;
  }
  // An empty key is refused even when the token was signed with that same empty key.
  EXPECT_EQ(VerifyToken(Sign(R"({"alg":"HS256"})", "{}", EVP_sha256(), ""), "", kNow), std::nullopt)
      << "an empty key verifies nothing";
}

// A token whose email is missing or not a string still verifies; only the reported email is empty
// then. JSON escapes in the email are decoded, and a repeated email counts with its last value.
TEST(VerifyTokenTest, ReportsTheEmailClaimWhenItIsText) {
  const struct {
    std::string claims;
    std::optional<std::string> email;
  } cases[] = {
      {R"({"email":"a\u003cb@x.y"})", "a<b@x.y"},
      {R"({"email":"first","email":"second"})", "second"},
      {"{\"email\":\"a\xff\"}", "a\xff"},  // kept as is; replies write U+FFFD
      {R"({"exp":0})", std::nullopt},
      {R"({"email":5})", std::nullopt},
      {R"({"email":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<VerifiedToken> v = VerifyToken(Hs256(c.claims), kKey, kNow);
    // ASSERT, because v is dereferenced on the next line.
    ASSERT_TRUE(v.has_value()) << c.claims;
    EXPECT_EQ(v->email, c.email) << c.claims;
  }
}

// Only an exactly capitalised "Bearer", one space and a token with no spaces count as present. A
// tab inside the token is allowed, and "Bearer " with nothing after it is present with an empty
// token. An empty value is missing; every other form is malformed and returns an empty token.
TEST(ParseAuthorizationTest, ClassifiesHeaderValues) {
  const struct {
    std::string_view value;
    BearerForm form;
    std::string_view token;
  } cases[] = {
      {"", BearerForm::kMissing, ""},
      {"Bearer abc.def.ghi", BearerForm::kPresent, "abc.def.ghi"},
      {"Bearer a\tb", BearerForm::kPresent, "a\tb"},
      {"Bearer ", BearerForm::kPresent, ""},
      {"Bearer", BearerForm::kMalformed, ""},
      {"bearer abc", BearerForm::kMalformed, ""},
      {"BEARER abc", BearerForm::kMalformed, ""},
      {"Bearer  abc", BearerForm::kMalformed, ""},
      {"Bearer abc def", BearerForm::kMalformed, ""},
      {"Bearer\tabc", BearerForm::kMalformed, ""},
      {"Basic abc", BearerForm::kMalformed, ""},
      {"Bearerabc", BearerForm::kMalformed, ""},
  };
  for (const auto& c : cases) {
    const BearerHeader h = ParseAuthorization(c.value);
    EXPECT_EQ(h.form, c.form) << c.value;
    EXPECT_EQ(h.token, c.token) << c.value;
  }
}

}  // namespace
}  // namespace auth

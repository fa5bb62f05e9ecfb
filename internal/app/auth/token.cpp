/*
 * Implements unpadded base64url, HMAC-SHA2 signing and the compact-token check declared in
 * token.h. IssueToken builds a constant HS256 header and hand-written claims, encodes both and
 * signs the dotted pair through Hmac. VerifyToken walks the reverse path in order: it splits on
 * dots, decodes every segment, parses header and claims with ParseObject, picks the digest with
 * DigestFor, compares signatures, checks time bounds, and only then reads the e-mail.
 * ParseAuthorization only slices the header value and neither decodes nor verifies.
 */
#include "internal/app/auth/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <utility>

#include "internal/server/json_writer.h"

namespace auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Copied unchanged into every issued token, which is why the same email, exp and key always
// produce identical bytes.
constexpr std::string_view kIssuedHeader = R"({"alg":"HS256","typ":"JWT"})";

// Maps each byte to its 6-bit value, or -1 outside the alphabet.
constexpr std::array<signed char, 256> MakeDecodeTable() {
  std::array<signed char, 256> table{};
  // Every byte starts invalid, so only the 64 alphabet characters decode; '=' and '.' stay at -1.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return table;
}
constexpr std::array<signed char, 256> kDecode = MakeDecodeTable();

// HMAC of `data` under `key`, or nullopt when OpenSSL fails.
std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns null on failure; the key length is narrowed to int because OpenSSL's signature
  // takes an int.
  if (HMAC(md, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

const EVP_MD* DigestFor(const boost::json::object& header) {
  const boost::json::value* alg = header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return nullptr;
  const boost::json::string& name = alg->get_string();
  // Names compare exactly and case-sensitively: "none", "hs256" or "RS256" all reach nullptr,
  // which VerifyToken treats as failure.
  if (name == "HS256") return EVP_sha256();
  if (name == "HS384") return EVP_sha384();
  if (name == "HS512") return EVP_sha512();
  return nullptr;
}

// Parses `text` as a JSON object. A repeated member keeps its last value, and
// invalid UTF-8 is kept as it is, as in request bodies.
std::optional<boost::json::object> ParseObject(std::string_view text) {
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, options);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A time claim: absent or 0 means no bound (nullopt in `instant`); any JSON
// number gives its whole seconds toward the past; any other type is a failure.
bool ReadTimeClaim(const boost::json::object& claims, std::string_view name,
                   std::optional<double>* instant) {
  *instant = std::nullopt;
  const boost::json::value* v = claims.if_contains(name);
  if (v == nullptr) return true;
  if (!v->is_number()) return false;
  // Integer and floating JSON numbers both convert here; an exp of 100.9 floors to 100 and -0.5
  // floors to -1, while 0 or -0.0 leaves the bound unset.
  const double seconds = v->to_number<double>();
  if (seconds != 0) *instant = std::floor(seconds);
  return true;
}

bool WithinTimeBounds(const boost::json::object& claims, std::int64_t now) {
  std::optional<double> exp;
  std::optional<double> nbf;
  if (!ReadTimeClaim(claims, "exp", &exp) || !ReadTimeClaim(claims, "nbf", &nbf)) return false;
  const double t = static_cast<double>(now);
  // exp is exclusive: with exp 100, now 99 passes and now 100 fails. nbf is inclusive: with nbf
  // 100, now 100 passes.
  if (exp && !(t < *exp)) return false;
  if (nbf && t < *nbf) return false;
  return true;
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Four characters per three bytes, rounded up: 5 bytes reserve (20+2)/3 = 7, exactly the count
  // produced.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Only the low count+8 bits matter; older bits shift out of the 32-bit word or are masked by
    // 0x3F, so the accumulator is never cleared.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  // The 2 or 4 leftover bits are zero-filled on the right into one last character, with no '=':
  // one input byte gives 6+2 bits and so two characters.
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3F];
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A length of 4k+1 leaves 6 spare bits, too few for a byte, so no encoder output has it; 4k+2
  // and 4k+3 end in one and two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    // At most one byte completes per character, since count never passes 12; bits still pending
    // after the loop are dropped unchecked.
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

std::int64_t ExpiryFor(std::chrono::system_clock::time_point now) {
  return UnixSeconds(now) + kTokenLifetimeSeconds;
}

std::optional<std::string> IssueToken(std::string_view email, std::int64_t exp,
                                      std::string_view key) {
  // Checked before any work, so an empty key never yields a token.
  if (key.empty()) return std::nullopt;
  std::string claims = R"({"email":)";
  // The e-mail is JSON-escaped, and members stay in the order email, then exp.
  server::AppendJsonString(claims, email);
  claims += R"(,"exp":)";
  claims += std::to_string(exp);
  claims += '}';

  std::string token = Base64UrlEncode(kIssuedHeader);
  token += '.';
  token += Base64UrlEncode(claims);
  const std::optional<std::string> signature = Hmac(EVP_sha256(), key, token);
  if (!signature) return std::nullopt;
  token += '.';
  token += Base64UrlEncode(*signature);
  return token;
}

std::optional<VerifiedToken> VerifyToken(std::string_view token, std::string_view key,
                                         std::int64_t now) {
  if (key.empty()) return std::nullopt;

  // 1. Exactly three segments.
  const std::size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::size_t dot2 = token.find('.', dot1 + 1);
  // A third dot anywhere fails, so "a.b.c." is refused; "a..c" passes here but its empty claims
  // then fail ParseObject.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }

  // 2. Each segment unpadded base64url.
  const std::optional<std::string> header_json = Base64UrlDecode(token.substr(0, dot1));
  const std::optional<std::string> claims_json =
      Base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  const std::optional<std::string> signature = Base64UrlDecode(token.substr(dot2 + 1));
  if (!header_json || !claims_json || !signature) return std::nullopt;

  // 3. Header and claims JSON objects.
  const std::optional<boost::json::object> header = ParseObject(*header_json);
  const std::optional<boost::json::object> claims = ParseObject(*claims_json);
  if (!header || !claims) return std::nullopt;

  // 4. An HMAC algorithm; nothing else is ever accepted, "none" least of all.
  const EVP_MD* md = DigestFor(*header);
  if (md == nullptr) return std::nullopt;

  // 5. The signature, compared without an early exit on the first difference.
  const std::optional<std::string> expected = Hmac(md, key, token.substr(0, dot2));
  // The size check comes first so CRYPTO_memcmp reads only within both buffers.
  if (!expected || expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return std::nullopt;
  }

  // 6-7. Expiry and not-before; no leeway.
  if (!WithinTimeBounds(*claims, now)) return std::nullopt;

  VerifiedToken verified;
  // A missing or non-string email still passes with email unset; JWTMiddleware refuses that case
  // itself.
  if (const boost::json::value* email = claims->if_contains("email");
      email != nullptr && email->is_string()) {
    verified.email = std::string(email->get_string());
  }
  return verified;
}

BearerHeader ParseAuthorization(std::string_view value) {
  // "Bearer " alone gives kPresent with an empty token, which VerifyToken then fails for lacking
  // dots.
  if (value.empty()) return {BearerForm::kMissing, {}};
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is case-sensitive: "bearer x" is kMalformed.
  if (!value.starts_with(kScheme)) return {BearerForm::kMalformed, {}};
  const std::string_view rest = value.substr(kScheme.size());
  if (rest.find(' ') != std::string_view::npos) return {BearerForm::kMalformed, {}};
  return {BearerForm::kPresent, rest};
}

}  // namespace auth

// Bearer tokens: JSON Web Tokens in compact form, signed with HMAC-SHA2.
//
// Tokens are issued with HS256 and the claims {"email":E,"exp":N} written in
// exactly that form; tokens signed with HS256, HS384 or HS512 under the same
// key are accepted. Verification reports only pass or fail: which rule a token
// broke is never told to clients.
//
// Thread-safety: every function here is pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

inline constexpr std::int64_t kTokenLifetimeSeconds = 86400;

// base64url (RFC 4648, section 5) without padding.
std::string Base64UrlEncode(std::string_view bytes);

// The inverse of Base64UrlEncode. Fails (nullopt) on any character outside the
// alphabet, "=" included, and on a length that leaves a single character over.
// Bits of the last character beyond the last whole byte are ignored.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// `t` in Unix seconds, the fraction dropped toward the past.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t);

// The "exp" of a token issued at `now`.
std::int64_t ExpiryFor(std::chrono::system_clock::time_point now);

// An HS256 token for `email` expiring at `exp`, signed with `key`. The same
// arguments always give the same bytes. Fails (nullopt) when signing fails.
// An empty key signs nothing: anyone could forge its signatures.
std::optional<std::string> IssueToken(std::string_view email, std::int64_t exp,
                                      std::string_view key);

struct VerifiedToken {
  std::optional<std::string> email;  // the "email" claim when it is a JSON string
};

// Checks `token` against `key` at the Unix second `now`: three segments of
// unpadded base64url; header and claims JSON objects (a repeated member counts
// by its last occurrence); "alg" HS256, HS384 or HS512; the signature equal to
// the HMAC over the first two segments; "exp" and "nbf", when present and not
// 0, numbers whose whole seconds bound the time (now < exp, now >= nbf).
// Nothing else is examined. Fails (nullopt) on any broken rule, and for an
// empty key.
std::optional<VerifiedToken> VerifyToken(std::string_view token, std::string_view key,
                                         std::int64_t now);

// What an Authorization header value holds.
enum class BearerForm {
  kMissing,    // empty value
  kMalformed,  // not exactly "Bearer", one space, and the rest without spaces
  kPresent,    // `token` holds the piece after the space
};

struct BearerHeader {
  BearerForm form;
  std::string_view token;  // points into the value passed in
};

// Splits the value at every single space (tabs do not split): it must give
// exactly two pieces, the first exactly "Bearer".
BearerHeader ParseAuthorization(std::string_view value);

}  // namespace auth

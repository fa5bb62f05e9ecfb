// AuthSettings: the single account and the token signing key.
//
// The settings come from the environment at start-up: AUTH_ACCOUNT_EMAIL,
// AUTH_ACCOUNT_PASSWORD and AUTH_SIGNING_KEY. There is no built-in account or
// key. Without an account (either value unset or empty) no login ever succeeds;
// without a key a random one is made, so tokens last until the next start.
// None of these values is ever printed or logged.
//
// Thread-safety: SetAuthSettings is called once before the server starts its
// threads; afterwards Settings() is read-only and may be read from any thread.
// AccountMatches and LoadAuthSettings are safe to call from any thread (the
// latter reads the environment, which nobody writes once the server runs).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace auth {

struct AuthSettings {
  std::string AccountEmail;
  std::string AccountPassword;
  std::string SigningKey;  // its bytes are the HMAC key
};

// Length of the key made when none is configured.
inline constexpr std::size_t kRandomKeyBytes = 32;

// Reads the settings from the environment. An unset or empty key is replaced
// by kRandomKeyBytes random bytes. Should the random generator fail, the key
// stays empty, and an empty key signs and verifies nothing: logins then answer
// 500 and every token is refused, rather than tokens anyone could forge.
AuthSettings LoadAuthSettings();

// Installs the process-wide settings.
// REQUIRES: called once, before any request is served.
void SetAuthSettings(AuthSettings settings);

// The process-wide settings (all empty until SetAuthSettings).
const AuthSettings& Settings();

// True when `email` and `password` equal the configured account byte for byte.
// An account with an empty e-mail or password matches nothing. Both values are
// always compared, in time independent of where they differ, so neither the
// reply nor its timing tells which one was wrong.
bool AccountMatches(const AuthSettings& settings, std::string_view email,
                    std::string_view password);

}  // namespace auth

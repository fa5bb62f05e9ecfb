#include "internal/app/auth/settings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <utility>

namespace auth {
namespace {

AuthSettings& Storage() {
  static AuthSettings settings;
  return settings;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Equality of two secrets in time independent of their contents: comparing
// fixed-size digests means neither the position of the first difference nor a
// length mismatch shows up as an early exit.
bool SecretEquals(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE];
  unsigned char db[EVP_MAX_MD_SIZE];
  unsigned int na = 0;
  unsigned int nb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &nb, EVP_sha256(), nullptr) != 1 || na != nb) {
    return false;
  }
  return CRYPTO_memcmp(da, db, na) == 0;
}

}  // namespace

AuthSettings LoadAuthSettings() {
  AuthSettings settings{Env("AUTH_ACCOUNT_EMAIL"), Env("AUTH_ACCOUNT_PASSWORD"),
                        Env("AUTH_SIGNING_KEY")};
  // An empty key would let anyone sign tokens, so it counts as no key.
  if (settings.SigningKey.empty()) {
    settings.SigningKey.resize(kRandomKeyBytes);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(settings.SigningKey.data()),
                   static_cast<int>(settings.SigningKey.size())) != 1) {
      settings.SigningKey.clear();
    }
  }
  return settings;
}

void SetAuthSettings(AuthSettings settings) { Storage() = std::move(settings); }

const AuthSettings& Settings() { return Storage(); }

bool AccountMatches(const AuthSettings& settings, std::string_view email,
                    std::string_view password) {
  if (settings.AccountEmail.empty() || settings.AccountPassword.empty()) return false;
  const bool email_ok = SecretEquals(email, settings.AccountEmail);
  const bool password_ok = SecretEquals(password, settings.AccountPassword);
  return email_ok && password_ok;
}

}  // namespace auth

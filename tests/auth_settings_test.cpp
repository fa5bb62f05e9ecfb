/*
 * Tests how auth settings are loaded and how login credentials are compared. LoadAuthSettings
 * reads AUTH_ACCOUNT_EMAIL, AUTH_ACCOUNT_PASSWORD and AUTH_SIGNING_KEY from the environment, and
 * makes a new random key of kRandomKeyBytes bytes whenever the key variable is unset or empty.
 * AccountMatches compares whole byte strings and matches nothing when either account field is
 * empty.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/app/auth/settings.h"

namespace auth {
namespace {

void SetEnv(const char* name, const char* value) {
  // A null value unsets the variable, so tests can tell an absent variable from an empty one.
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

void SetAuthEnv(const char* email, const char* password, const char* key) {
  SetEnv("AUTH_ACCOUNT_EMAIL", email);
  SetEnv("AUTH_ACCOUNT_PASSWORD", password);
  SetEnv("AUTH_SIGNING_KEY", key);
}

TEST(LoadAuthSettingsTest, ReadsTheEnvironment) {
  // A non-ASCII key and a password with a space come back unchanged.
  SetAuthEnv("user@example.com", "pa55 word", "ключ");
  const AuthSettings s = LoadAuthSettings();
  EXPECT_EQ(s.AccountEmail, "user@example.com");
  EXPECT_EQ(s.AccountPassword, "pa55 word");
  EXPECT_EQ(s.SigningKey, "ключ");
}

TEST(LoadAuthSettingsTest, MakesARandomKeyWhenNoneIsSet) {
  // Both an unset key and an empty key lead to a random key.
  for (const char* key : {static_cast<const char*>(nullptr), ""}) {
    SetAuthEnv(nullptr, "", key);
    const AuthSettings a = LoadAuthSettings();
    // Two loads give different keys, so a new key is drawn on each call and is not cached.
    const AuthSettings b = LoadAuthSettings();
    EXPECT_EQ(a.AccountEmail, "");
    EXPECT_EQ(a.AccountPassword, "");
    EXPECT_EQ(a.SigningKey.size(), kRandomKeyBytes);
    EXPECT_NE(a.SigningKey, b.SigningKey);
  }
}

TEST(AccountMatchesTest, ComparesWholeBytes) {
  const AuthSettings account{"User@example.com", "s3cret", "k"};
  const struct {
    std::string_view email, password;
    bool match;
  } cases[] = {
      {"User@example.com", "s3cret", true},
      {"user@example.com", "s3cret", false},
      {" User@example.com", "s3cret", false},
      {"User@example.com ", "s3cret", false},
      {"User@example.com", "s3cre", false},
      {"User@example.com", "s3cret!", false},
      {"User@example.com", "", false},
      {"", "s3cret", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountMatches(account, c.email, c.password), c.match)
        << c.email << " / " << c.password;
  }
}

TEST(AccountMatchesTest, AnEmptyAccountMatchesNothing) {
  // Whichever field is empty, even the account's own values fail to match.
  const AuthSettings accounts[] = {{"", "", "k"}, {"a@b.c", "", "k"}, {"", "p", "k"}};
  for (const AuthSettings& a : accounts) {
    EXPECT_FALSE(AccountMatches(a, a.AccountEmail, a.AccountPassword))
        << a.AccountEmail << " / " << a.AccountPassword;
  }
}

}  // namespace
}  // namespace auth

// The token check: the Authorization header's form, base64url, and token
// verification. Besides raw tokens, the input can supply header and claims
// JSON that this target signs with the key, so that verification gets past
// the signature to the time claims and the e-mail. Checks:
// - base64url decoding undoes encoding for any bytes;
// - a bearer token cut from a header is exactly what follows "Bearer ";
// - a signed token whose header is {"alg":...} and whose claims are an object
//   without "exp" or "nbf" passes; a token that passes has object claims.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/app/auth/token.h"

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";

struct Alg {
  std::string_view name;
  const EVP_MD* (*md)();
};
constexpr std::array<Alg, 3> kAlgs = {{{"HS256", EVP_sha256}, {"HS384", EVP_sha384}, {"HS512", EVP_sha512}}};

std::string Sign(const Alg& alg, std::string_view signing_input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(alg.md(), kKey.data(), static_cast<int>(kKey.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), out,
       &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

void CheckRaw(FuzzedDataProvider& in) {
  const std::int64_t now = in.ConsumeIntegral<std::int64_t>();
  const std::string value = in.ConsumeRemainingBytesAsString();

  if (auth::Base64UrlDecode(auth::Base64UrlEncode(value)) != value) std::abort();

  const auth::BearerHeader header = auth::ParseAuthorization(value);
  if (header.form == auth::BearerForm::kPresent) {
    if (value != "Bearer " + std::string(header.token) ||
        header.token.find(' ') != std::string_view::npos) {
      std::abort();
    }
    (void)auth::VerifyToken(header.token, kKey, now);
  }
  (void)auth::VerifyToken(value, kKey, now);
}

void CheckSigned(FuzzedDataProvider& in) {
  const Alg& alg = kAlgs[in.ConsumeIntegralInRange<std::size_t>(0, kAlgs.size() - 1)];
  const bool plain_header = in.ConsumeBool();
  const std::string header =
      plain_header ? "{\"alg\":\"" + std::string(alg.name) + "\"}" : in.ConsumeRandomLengthString(64);
  const std::int64_t now = in.ConsumeIntegral<std::int64_t>();
  const std::string claims = in.ConsumeRemainingBytesAsString();

  std::string token = auth::Base64UrlEncode(header) + "." + auth::Base64UrlEncode(claims);
  token += "." + auth::Base64UrlEncode(Sign(alg, token));
  const bool passed = auth::VerifyToken(token, kKey, now).has_value();

  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  const boost::json::value doc = boost::json::parse(claims, ec, {}, options);
  const bool object = !ec && doc.is_object();
  if (passed && !object) std::abort();
  if (plain_header && object && !doc.get_object().contains("exp") &&
      !doc.get_object().contains("nbf") && !passed) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    CheckSigned(in);
  } else {
    CheckRaw(in);
  }
  return 0;
}

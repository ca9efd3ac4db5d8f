/*
 * Checks issuing and checking of tokens with the keys and the clock passed in, so nothing depends
 * on shared keys or the real time. Well-formed tokens come from issue_token, and odd ones from
 * signed_token, which signs any text with the matching secret. A refusal of those therefore comes
 * from the header or the claims and not from the signature.
 */
#include "http/auth/claims.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "http/auth/jwt.hpp"
#include "text/base64.hpp"

namespace corvane::http::auth::claims {
namespace {

// Epoch milliseconds. One hour is 3'600'000, so a token issued now carries exp 1700003600000.
constexpr std::int64_t now = 1'700'000'000'000;
const Keys keys("test secret");

// A token with any header and payload, signed like ours.
std::string signed_token(std::string_view header, std::string_view payload,
                         std::string_view secret = "test secret") {
  // The MAC covers the two encoded parts and the dot between them, not the raw JSON.
  std::string message = text::base64url_encode(header) + "." + text::base64url_encode(payload);
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return message + "." + text::base64url_encode({reinterpret_cast<const char*>(mac), size});
}

// The text is spliced in unquoted and unchecked, so a caller can pass a wrong type or even a
// second exp member.
std::string with_exp(std::string_view exp_json) {
  return signed_token(R"({"typ":"JWT","alg":"HS256"})",
                      std::string(R"({"exp":)") + std::string(exp_json) + "}");
}

TEST(TokenIssue, PayloadHoldsExpOneHourAhead) {
  auto token = issue_token(keys, now);
  ASSERT_TRUE(token.ok());
  auto decoded = jwt::decode_hs256(*token, "test secret");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header_json, R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(decoded->payload_json, R"({"exp":1700003600000})");
  EXPECT_TRUE(check_token(*token, keys, now));
}

// The limit is inclusive: the token still holds at exp itself and fails one millisecond later.
TEST(TokenCheck, AcceptsTheMillisecondOfExp) {
  const std::string token = *issue_token(keys, now);
  EXPECT_TRUE(check_token(token, keys, now + 3'600'000));
  EXPECT_FALSE(check_token(token, keys, now + 3'600'001));
}

TEST(TokenCheck, RefusesAnotherSecretAndATamperedPayload) {
  const std::string token = *issue_token(keys, now);
  EXPECT_FALSE(check_token(token, Keys("other secret"), now));
  auto dot = token.find('.');
  // Header and signature stay, only the payload changes. Its exp lies far ahead, so expiry cannot
  // be what refuses it.
  std::string tampered = token.substr(0, dot + 1) + text::base64url_encode(R"({"exp":9999999999999})") +
                         token.substr(token.rfind('.'));
  EXPECT_FALSE(check_token(tampered, keys, now));
}

TEST(TokenCheck, HoldsHeaderAndClaimsToTheirForms) {
  // Covers a wrong or absent alg, a header or payload that is no object, trailing text, and an exp
  // that is missing, repeated, negative, fractional, quoted or 2^64, one past the unsigned 64-bit
  // range.
  const std::vector<std::string> refused = {
      signed_token(R"({"typ":"JWT","alg":"HS384"})", R"({"exp":1700003600000})"),
      signed_token(R"({"typ":"JWT","alg":"none"})", R"({"exp":1700003600000})"),
      signed_token(R"({"typ":"JWT"})", R"({"exp":1700003600000})"),
      signed_token("[]", R"({"exp":1700003600000})"),
      with_exp("-1"),
      with_exp("1700003600000.5"),
      with_exp(R"("1700003600000")"),
      with_exp("18446744073709551616"),
      with_exp("1700003600000,\"exp\":1700003600000"),
      signed_token(R"({"typ":"JWT","alg":"HS256"})", "{}"),
      signed_token(R"({"typ":"JWT","alg":"HS256"})", "[1700003600000]"),
      signed_token(R"({"typ":"JWT","alg":"HS256"})", R"({"exp":1700003600000} x)"),
  };
  for (const auto& token : refused) EXPECT_FALSE(check_token(token, keys, now)) << token;
  // A missing typ and an unknown claim do no harm.
  EXPECT_TRUE(
      check_token(signed_token(R"({"alg":"HS256"})", R"({"exp":1700003600000,"sub":"x"})"), keys, now));
  // 2^64 - 1 is the largest exp accepted. Read as a signed number it would turn negative and look
  // expired.
  EXPECT_TRUE(check_token(with_exp("18446744073709551615"), keys, now));
}

}  // namespace
}  // namespace corvane::http::auth::claims

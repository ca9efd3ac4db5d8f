/*
 * Checks the HS256 encoder and decoder below the level of claims: one token is pinned character by
 * character, then altered forms of a good token must decode to nothing. The decoder hands back
 * header and payload as JSON text, and expiry plays no part, as exp 1 has long passed.
 */
#include "http/auth/jwt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "text/base64.hpp"

namespace corvane::http::auth::jwt {
namespace {

TEST(Hs256, SignsTheHeaderAndPayloadAsTheyStand) {
  auto token = encode_hs256(R"({"exp":1700003600000})", "secret");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token,
            "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9.eyJleHAiOjE3MDAwMDM2MDAwMDB9."
            "Rcw9jcjPkw1WcmY2t4PfGhmj8tEY-h-IxGq2sXQr1DM");
  auto decoded = decode_hs256(*token, "secret");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header_json, R"({"typ":"JWT","alg":"HS256"})");
  EXPECT_EQ(decoded->payload_json, R"({"exp":1700003600000})");
}

TEST(Hs256, RefusesWhatTheSignatureDoesNotCover) {
  const std::string token = *encode_hs256(R"({"exp":1})", "secret");
  auto dot = token.find('.');
  auto last = token.rfind('.');
  std::string other_payload =
      token.substr(0, dot + 1) + text::base64url_encode(R"({"exp":2})") + token.substr(last);
  // An HMAC-SHA256 value of 32 bytes takes 43 base64url characters without padding, so cutting one
  // or adding an A leaves a signature of the wrong length.
  std::string cut_signature = token.substr(0, token.size() - 1);
  const std::vector<std::string> refused = {
      other_payload, cut_signature, token + "A", token.substr(0, last), token + ".x", "", "..", "a.b.c",
  };
  for (const auto& t : refused) EXPECT_EQ(decode_hs256(t, "secret"), std::nullopt) << t;
  EXPECT_EQ(decode_hs256(token, "secret2"), std::nullopt);
  EXPECT_EQ(decode_hs256(token, ""), std::nullopt);
}

TEST(Hs256, AnEmptySecretStillSigns) {
  auto token = encode_hs256("{}", "");
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(decode_hs256(*token, "").has_value());
}

}  // namespace
}  // namespace corvane::http::auth::jwt

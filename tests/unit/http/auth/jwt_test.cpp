#include "http/auth/jwt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::http::auth::jwt {
namespace {

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64url_encode("\xFB\xFF\xBF"), "-_-_");
}

TEST(Base64Url, DecodesOnlyCanonicalText) {
  EXPECT_EQ(base64url_decode("Zm9vYmE"), "fooba");
  EXPECT_EQ(base64url_decode("-_-_"), "\xFB\xFF\xBF");
  EXPECT_EQ(base64url_decode(""), "");
  const std::vector<std::string> refused = {"Zg==", "Zm9v+", "Zm9v/w", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v"};
  for (const auto& text : refused) EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  EXPECT_NE(base64url_decode("Zm8"), std::nullopt);
}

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
      token.substr(0, dot + 1) + base64url_encode(R"({"exp":2})") + token.substr(last);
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

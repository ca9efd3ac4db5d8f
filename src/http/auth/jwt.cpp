/*
 * Signs and verifies tokens with OpenSSL's HMAC-SHA256. Both directions compute the signature over
 * the encoded text "header.payload" rather than the decoded JSON, so verification covers the exact
 * characters received. A failure to sign carries OpenSSL's error text, while a token that cannot
 * be verified gives just an empty optional.
 */
#include "http/auth/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "text/base64.hpp"

namespace corvane::http::auth::jwt {
namespace {

using text::base64url_decode;
using text::base64url_encode;

constexpr std::string_view header_json = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::size_t signature_size = 32;

using Signature = std::array<unsigned char, signature_size>;

std::string openssl_failure() {
  std::array<char, 256> text{};
  // ERR_get_error takes the oldest entry off this thread's queue, and ERR_error_string_n ends the
  // text with a NUL within the given size, so the array can be returned as a C string.
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return text.data();
}

Result<Signature> hmac_sha256(std::string_view key, std::string_view message) {
  Signature out{};
  unsigned int size = 0;
  // An empty key must still be a valid pointer for OpenSSL.
  const char* key_bytes = key.empty() ? "" : key.data();
  if (HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(),
           &size) == nullptr ||
      size != signature_size) {
    return fail(openssl_failure());
  }
  return out;
}

std::string_view as_text(const Signature& signature) {
  return {reinterpret_cast<const char*>(signature.data()), signature.size()};
}

}  // namespace

Result<std::string> encode_hs256(std::string_view payload_json, std::string_view key) {
  std::string token = base64url_encode(header_json);
  token += '.';
  token += base64url_encode(payload_json);
  auto signature = hmac_sha256(key, token);
  if (!signature) return signature.failure();
  token += '.';
  token += base64url_encode(as_text(*signature));
  return token;
}

std::optional<Decoded> decode_hs256(std::string_view token, std::string_view key) {
  // Cutting at the last dot leaves in `message` what encode_hs256 signed. With "a.b.c" the message
  // is "a.b" and the signature part "c".
  auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  std::string_view message = token.substr(0, last_dot);
  auto first_dot = message.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;

  auto header = base64url_decode(message.substr(0, first_dot));
  auto payload = base64url_decode(message.substr(first_dot + 1));
  auto given = base64url_decode(token.substr(last_dot + 1));
  if (!header || !payload || !given) return std::nullopt;

  // The size test has to come before CRYPTO_memcmp, which reads 32 bytes from `given` whatever its
  // length.
  auto expected = hmac_sha256(key, message);
  if (!expected || given->size() != signature_size ||
      CRYPTO_memcmp(given->data(), expected->data(), signature_size) != 0) {
    return std::nullopt;
  }
  return Decoded{std::move(*header), std::move(*payload)};
}

}  // namespace corvane::http::auth::jwt

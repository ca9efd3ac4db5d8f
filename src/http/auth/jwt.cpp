#include "http/auth/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>

namespace corvane::http::auth::jwt {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view header_json = R"({"typ":"JWT","alg":"HS256"})";
constexpr std::size_t signature_size = 32;

using Signature = std::array<unsigned char, signature_size>;

int sextet_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string openssl_failure() {
  std::array<char, 256> text{};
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

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t group = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    group = (group << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(group >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(group << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    int sextet = sextet_of(c);
    if (sextet < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(sextet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero, so every byte string has exactly one encoding.
  if ((group & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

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
  auto last_dot = token.rfind('.');
  if (last_dot == std::string_view::npos) return std::nullopt;
  std::string_view message = token.substr(0, last_dot);
  auto first_dot = message.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;

  auto header = base64url_decode(message.substr(0, first_dot));
  auto payload = base64url_decode(message.substr(first_dot + 1));
  auto given = base64url_decode(token.substr(last_dot + 1));
  if (!header || !payload || !given) return std::nullopt;

  auto expected = hmac_sha256(key, message);
  if (!expected || given->size() != signature_size ||
      CRYPTO_memcmp(given->data(), expected->data(), signature_size) != 0) {
    return std::nullopt;
  }
  return Decoded{std::move(*header), std::move(*payload)};
}

}  // namespace corvane::http::auth::jwt

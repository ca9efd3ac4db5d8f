#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "config.hpp"
#include "http/auth/routes.hpp"
#include "http/extract.hpp"
#include "http/structs/auth.hpp"

namespace corvane::http::auth::routes {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
  Digest digest{};
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

// Equal length and equal bytes, in a time that tells nothing about where the texts differ
// or how long the expected one is: fixed-size digests are compared in constant time.
bool same_bytes(std::string_view given, std::string_view expected) {
  const Digest a = sha256(given);
  const Digest b = sha256(expected);
  const bool same_digest = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  return same_digest && given.size() == expected.size();
}

}  // namespace

Task<Response> authorize(Request& request) {
  auto payload = json_body<AuthPayload>(request);
  if (!payload) co_return std::move(payload).error();
  // Both are compared every time, so the reply time does not tell which one differed.
  const bool username_ok = same_bytes(payload->username, ENV->auth_username);
  const bool password_ok = same_bytes(payload->password, ENV->auth_password);
  if (!(username_ok && password_ok)) co_return Response::text(401, "wrong username or password");
  co_return fresh_token_reply();
}

}  // namespace corvane::http::auth::routes

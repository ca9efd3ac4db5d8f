/*
 * Runs one text through the token check, the base64url decoder and the content-encoding choice,
 * and traps when decoding does not round-trip or the chosen encoding lies outside the input.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/auth/claims.hpp"
#include "http/auth/jwt.hpp"
#include "http/to_response.hpp"
#include "text/base64.hpp"

// Token texts and accept-encoding values come straight from the network.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const corvane::http::auth::Keys keys("fuzz secret");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::http::auth::claims::check_token(text, keys, 1'700'000'000'000);
  if (auto bytes = corvane::text::base64url_decode(text)) {
    // Holds the decoder to one spelling of any bytes, the one the encoder writes.
    if (corvane::text::base64url_encode(*bytes) != text) __builtin_trap();
  }
  if (auto token = corvane::http::to_response::pick_content_encoding(text)) {
    if (token->data() < text.data() || token->data() + token->size() > text.data() + text.size())
      __builtin_trap();
  }
  return 0;
}

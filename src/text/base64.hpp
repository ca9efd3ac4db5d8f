#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Base64 of RFC 4648 in its two alphabets: the standard one ("+", "/", "=" padding), as
// operators and machines send photos, and base64url without padding, as tokens carry it.
namespace corvane::text {

std::string base64_encode(std::string_view bytes);

// The standard Base64 of bytes that come in pieces, without holding them: each piece appends
// the digits of the quanta it completes, `finish` the last one with its padding. The text is
// base64_encode of the pieces joined.
class Base64Stream {
 public:
  void append(std::string_view bytes, std::string& out);
  void finish(std::string& out);

 private:
  std::array<char, 3> held_{};  // a quantum not complete yet
  std::size_t held_size_ = 0;
};

// Strict: whole padded quanta only, the padding canonical, no leftover bits, no blanks or line
// breaks; so a text that decodes is exactly the encoding of its bytes.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Strict: only the base64url alphabet, no padding, no stray bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvane::text

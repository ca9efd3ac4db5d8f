#pragma once

#include <optional>
#include <string>
#include <string_view>

// Base64 of RFC 4648 in its two alphabets: the standard one ("+", "/", "=" padding), as
// operators and machines send photos, and base64url without padding, as tokens carry it.
namespace corvane::text {

std::string base64_encode(std::string_view bytes);

// Strict: whole padded quanta only, the padding canonical, no leftover bits, no blanks or line
// breaks; so a text that decodes is exactly the encoding of its bytes.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Strict: only the base64url alphabet, no padding, no stray bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace corvane::text

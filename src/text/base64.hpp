#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648: "+", "/", "=" padding), as operators and machines send photos.
namespace corvane::text {

std::string base64_encode(std::string_view bytes);

// Strict: whole padded quanta only, the padding canonical, no leftover bits, no blanks or line
// breaks; so a text that decodes is exactly the encoding of its bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvane::text

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::text {

// Decodes the code point that starts at `text[at]` and advances `at` past it; nullopt
// (and `at` unchanged) for an ill-formed sequence: overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are all ill-formed.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) noexcept;

bool valid_utf8(std::string_view text) noexcept;

// Each ill-formed sequence, with the continuation bytes that follow its first byte,
// becomes one U+FFFD.
std::string to_utf8_lossy(std::string bytes);

}  // namespace corvane::text

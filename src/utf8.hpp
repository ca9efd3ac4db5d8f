#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::utf8 {

// Decodes the code point that starts at `text[at]` and advances `at` past it; nullopt
// (and `at` unchanged) for an ill-formed sequence: overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are all ill-formed.
std::optional<char32_t> decode(std::string_view text, std::size_t& at) noexcept;

bool valid(std::string_view text) noexcept;

}  // namespace corvane::utf8

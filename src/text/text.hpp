#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small ASCII text helpers that every protocol reader of the service shares.
namespace corvane::text {

// Blanks as header fields and settings lists write them.
inline constexpr std::string_view blanks = " \t";
// Every ASCII control character and the space, for texts that peers pad freely.
inline constexpr std::string_view controls_and_space{
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20",
    33};

std::string_view trim(std::string_view s, std::string_view cut = blanks) noexcept;

char ascii_lower(char c) noexcept;
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b) noexcept;

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int hex_value(char c) noexcept;

// "%XX" becomes the byte XX; a "%" without two hex digits after it stays as written.
std::string percent_decode(std::string_view s, bool plus_is_space = false);

// application/x-www-form-urlencoded: pairs split at "&" (empty pieces skipped), key and
// value at the first "=", "+" read as a space, percent-escapes decoded (bytes as they come).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s);

}  // namespace corvane::text

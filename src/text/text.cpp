/*
 * Trims, compares and decodes text byte by byte, independent of the locale. The one-character
 * ascii_lower serves both the string version and iequals. hex_value feeds percent_decode, which
 * form_pairs applies to keys and values once it has split them.
 */
#include "text/text.hpp"

#include <algorithm>

namespace corvane::text {

std::string_view trim(std::string_view s, std::string_view cut) noexcept {
  const auto first = s.find_first_not_of(cut);
  // Covers empty input too; past this line find_last_not_of is sure to find something.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(cut) - first + 1);
}

char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int high = hex_value(s[i + 1]);
      const int low = hex_value(s[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // Only a literal "+" turns into a space; "%2B" was decoded above and stays a plus.
    out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!s.empty()) {
    const std::size_t amp = s.find('&');
    const std::string_view piece = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after splitting, so escaped separators remain data: "a=1%262" gives "a" and
    // "1&2". A piece without "=" is a key with an empty value.
    pairs.emplace_back(percent_decode(piece.substr(0, eq), true), percent_decode(value, true));
  }
  return pairs;
}

}  // namespace corvane::text

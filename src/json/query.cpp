#include "json/query.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"

namespace corvane::json {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || c > 0xf4 || s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
  }
  if (len == 3 && ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) >= 0xa0))) return 0;
  if (len == 4 && ((c == 0xf0 && b(1) < 0x90) || (c == 0xf4 && b(1) >= 0x90))) return 0;
  return len;
}

std::string to_utf8_lossy(std::string bytes) {
  std::string_view rest = bytes;
  std::size_t first_bad = 0;
  while (first_bad < rest.size()) {
    std::size_t len = utf8_sequence(rest.substr(first_bad));
    if (len == 0) break;
    first_bad += len;
  }
  if (first_bad == rest.size()) return bytes;
  std::string out(rest.substr(0, first_bad));
  rest.remove_prefix(first_bad);
  while (!rest.empty()) {
    std::size_t len = utf8_sequence(rest);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      rest.remove_prefix(1);
      // The rest of a broken sequence goes with its replacement character.
      while (!rest.empty() && (static_cast<unsigned char>(rest.front()) & 0xc0) == 0x80)
        rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    }
  }
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return to_utf8_lossy(std::move(out));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(key), form_decode(value));
  }
  return pairs;
}

namespace detail {

std::string query_value_error(std::string_view key, std::string_view value, std::string_view expected) {
  return fmt::format("invalid value for `{}`: string {}, expected {}", key, debug_quoted(value), expected);
}

}  // namespace detail
}  // namespace corvane::json

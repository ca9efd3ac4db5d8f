#include "text/utf8.hpp"

namespace corvane::text {

std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return static_cast<char32_t>(text[at++]);

  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((lead & 0xe0) == 0xc0) {
    length = 2, value = lead & 0x1f, min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, value = lead & 0x0f, min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3f);
  }
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  at += length;
  return value;
}

bool valid_utf8(std::string_view text) noexcept {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!decode_utf8(text, at)) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string bytes) {
  std::size_t first_bad = 0;
  while (first_bad < bytes.size() && decode_utf8(bytes, first_bad)) {
  }
  if (first_bad == bytes.size()) return bytes;
  std::string out = bytes.substr(0, first_bad);
  std::size_t at = first_bad;
  while (at < bytes.size()) {
    const std::size_t start = at;
    if (decode_utf8(bytes, at)) {
      out.append(bytes, start, at - start);
      continue;
    }
    out += "\xef\xbf\xbd";
    ++at;
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xc0) == 0x80) ++at;
  }
  return out;
}

}  // namespace corvane::text

/*
 * Decodes and checks UTF-8 and cuts text at Unicode white space. decode_utf8 alone decides what is
 * well formed: valid_utf8 calls it where the fast ASCII scan stops, to_utf8_lossy to find what to
 * replace, and for_each_word to step through characters. It moves `at` only on success, so a
 * caller that continues after a failure must advance by itself. Trimming and splitting both rest
 * on for_each_word.
 */
#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvane::text {

// `at` must be less than text.size(), because the lead byte is read without a check.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return static_cast<char32_t>(text[at++]);

  std::size_t length = 0;
  char32_t value = 0;
  // The least value that needs this length. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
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
    // E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    value = (value << 6) | (next & 0x3f);
  }
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  at += length;
  return value;
}

namespace {

// Where the run of ASCII that starts at `at` ends, to a word; stored records are mostly ASCII,
// and a list reply checks tens of megabytes of them.
std::size_t ascii_run_end(std::string_view text, std::size_t at) noexcept {
  // The top bit of each of eight bytes; ASCII bytes have it clear.
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  constexpr std::size_t word = sizeof(std::uint64_t);
  constexpr std::size_t block = 4 * word;
  while (text.size() - at >= block) {
    std::uint64_t words[4];
    // memcpy reads words from any address, without alignment demands on the text.
    std::memcpy(words, text.data() + at, block);
    if (((words[0] | words[1] | words[2] | words[3]) & high_bits) != 0) break;
    at += block;
  }
  while (text.size() - at >= word) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, text.data() + at, word);
    if ((bytes & high_bits) != 0) break;
    at += word;
  }
  // Up to seven ASCII bytes may still precede the stop; valid_utf8 passes them through decode_utf8
  // one at a time, which also guarantees progress.
  return at;
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
  std::size_t at = 0;
  while ((at = ascii_run_end(text, at)) < text.size()) {
    if (!decode_utf8(text, at)) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string bytes) {
  std::size_t first_bad = 0;
  // A failed decode leaves first_bad at the start of the ill-formed sequence.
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
    // For E2 82 41 this skips E2 and 82, and the "A" is kept.
    ++at;
    while (at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xc0) == 0x80) ++at;
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace {

// Calls `on_word(start, end)` for every run of characters between white space.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord on_word) {
  constexpr std::size_t none = std::string_view::npos;
  std::size_t start = none;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t here = at;
    auto c = decode_utf8(text, at);
    // An ill-formed byte is stepped over singly and counts as part of a word.
    if (!c) ++at;
    if (c && is_white_space(*c)) {
      if (start != none) on_word(start, here);
      start = none;
    } else if (start == none) {
      start = here;
    }
  }
  if (start != none) on_word(start, text.size());
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  // A word starts before text.size(), so that value can mean "none yet". Without words the result
  // is an empty view.
  std::size_t first = text.size();
  std::size_t last = text.size();
  for_each_word(text, [&](std::size_t start, std::size_t end) {
    if (first == text.size()) first = start;
    last = end;
  });
  return text.substr(first, last - first);
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_word(
      text, [&](std::size_t start, std::size_t end) { words.push_back(text.substr(start, end - start)); });
  return words;
}

}  // namespace corvane::text

/*
 * Turns bytes into Base64 text and back, with one encoder and one decoder that take the alphabet
 * as a parameter. Both alphabets are built at compile time, each holding its digits for encoding
 * beside a reverse table for decoding. The public functions choose alphabet and padding, and the
 * decoding ones check the length first, because decode_digits sees digits only. Base64Stream sends
 * whole groups of three bytes through the same encoder and carries up to two bytes from one append
 * to the next, until finish writes them out.
 */
#include "text/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace corvane::text {
namespace {

struct Alphabet {
  std::string_view digits;
  std::array<std::int8_t, 256> sextets;
};

constexpr Alphabet alphabet_of(std::string_view digits) {
  Alphabet alphabet{digits, {}};
  // -1 marks a byte that is no digit, so a blank or a misplaced "=" stops the decoder.
  alphabet.sextets.fill(-1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Plain char may be signed; the cast keeps the index within 0-255.
    alphabet.sextets[static_cast<unsigned char>(digits[i])] = static_cast<std::int8_t>(i);
  }
  return alphabet;
}

constexpr Alphabet standard = alphabet_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
constexpr Alphabet url = alphabet_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");

void encode_to(std::string& out, std::string_view bytes, const Alphabet& alphabet, bool padded) {
  const auto digit = [&](std::uint32_t group, int shift) { return alphabet.digits[(group >> shift) & 0x3F]; };
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]));
  };
  // Three bytes make four digits, rounded up: 4 bytes reserve (4 + 2) / 3 * 4 = 8. Without padding
  // this is an upper bound.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into the sextets 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {digit(group, 18), digit(group, 12), digit(group, 6), digit(group, 0)};
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // Absent bytes count as zero: a lone "M" (0x4D) gives the sextets 19 and 16, so "TQ" and then
    // "==".
    const std::uint32_t group = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += {digit(group, 18), digit(group, 12)};
    if (rest == 2) out += digit(group, 6);
    if (padded) out.append(3 - rest, '=');
  }
}

std::string encode(std::string_view bytes, const Alphabet& alphabet, bool padded) {
  std::string out;
  encode_to(out, bytes, alphabet, padded);
  return out;
}

// The bytes of unpadded digits; the bits past the last whole byte must be zero, so every byte
// string has one encoding.
std::optional<std::string> decode_digits(std::string_view digits, const Alphabet& alphabet) {
  std::string out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : digits) {
    const int sextet = alphabet.sextets[static_cast<unsigned char>(c)];
    if (sextet < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(sextet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  // Here `bits` is 0, 2, 4 or 6. "TQ" leaves four zero bits and passes; "TR" leaves 0001 and is
  // refused.
  if ((group & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, standard, true);
}

// Tops up the held bytes first, since the digits must follow input order, and only then encodes
// the rest of the piece directly.
void Base64Stream::append(std::string_view bytes, std::string& out) {
  while (held_size_ > 0 && held_size_ < 3 && !bytes.empty()) {
    held_[held_size_++] = bytes.front();
    bytes.remove_prefix(1);
  }
  if (held_size_ == 3) {
    encode_to(out, std::string_view(held_.data(), 3), standard, true);
    held_size_ = 0;
  }
  if (held_size_ > 0) return;  // every byte went to the quantum still held
  const std::size_t whole = bytes.size() - bytes.size() % 3;
  encode_to(out, bytes.substr(0, whole), standard, true);
  held_size_ = bytes.size() - whole;
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(whole), held_size_, held_.begin());
}

// Appends nothing when no bytes are held. The stream is empty afterwards, so it can start another
// text.
void Base64Stream::finish(std::string& out) {
  encode_to(out, std::string_view(held_.data(), held_size_), standard, true);
  held_size_ = 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  return decode_digits(text.substr(0, text.size() - padding), standard);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, url, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single leftover digit carries six bits, less than a byte. The decoder alone would accept
  // "A", whose bits are all zero.
  if (text.size() % 4 == 1) return std::nullopt;
  return decode_digits(text, url);
}

}  // namespace corvane::text

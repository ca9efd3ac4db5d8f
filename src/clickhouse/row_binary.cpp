/*
 * Encodes and decodes the LEB128 lengths that precede strings and arrays, and moves a reader
 * through bytes it only views, so those bytes must outlive it.
 */
#include "clickhouse/row_binary.hpp"

namespace corvane::clickhouse::row_binary {

void write_varint(std::string& out, std::uint64_t value) {
  // The low seven bits go first, with the high bit set while more follow: 300 is written as 0xAC
  // 0x02.
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

Status Reader::take(std::size_t size, std::string_view& out) {
  if (size > data_.size()) return fail("not enough data");
  out = data_.substr(0, size);
  data_.remove_prefix(size);
  return {};
}

Status Reader::varint(std::uint64_t& out) {
  out = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (data_.empty()) return fail("not enough data");
    auto byte = static_cast<unsigned char>(data_.front());
    data_.remove_prefix(1);
    out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return {};
  }
  return fail("length is not a valid LEB128 number");
}

}  // namespace corvane::clickhouse::row_binary

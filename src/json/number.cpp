/*
 * Formats integers and floats into a Sink. Floats take their digits and exponent from
 * std::to_chars in scientific form, and write_float then lays them out again as plain or exponent
 * notation. The f64 and f32 entry points differ in value width and in the limits where exponents
 * begin.
 */
#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvane::json {
namespace {

// Lays out the shortest digits that std::to_chars finds. `max_plain` is the largest
// power-of-ten position written without exponent notation, `min_plain` the smallest.
template <typename F>
void write_float(Sink& out, F v, int max_plain, int min_plain) {
  if (!std::isfinite(v)) {
    out.put("null");
    return;
  }
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  // 48 bytes cover every layout below: at most 17 digits, a sign, a point, a few zeros or an
  // exponent.
  char* w = out.room(48);
  char* start = w;
  if (*p == '-') *w++ = *p++;
  char digits[24];
  int length = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  ++p;
  bool negative_exponent = *p == '-';
  ++p;
  int exponent = 0;
  for (; p < res.ptr; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  // The value is 0.digits times 10^kk; k is the power of ten of the last digit.
  int kk = exponent + 1;
  // For 1500 the digits are "15" and the exponent 3, so kk = 4 and k = 2: two zeros and ".0"
  // follow, giving 1500.0. For 12.5, kk = 2 and k = -1 put the point after two digits.
  int k = kk - length;
  auto copy = [&](int from, int to) {
    for (int i = from; i < to; ++i) *w++ = digits[i];
  };
  if (k >= 0 && kk <= max_plain) {
    copy(0, length);
    for (int i = 0; i < k; ++i) *w++ = '0';
    *w++ = '.';
    *w++ = '0';
  } else if (kk > 0 && kk <= max_plain) {
    copy(0, kk);
    *w++ = '.';
    copy(kk, length);
  } else if (kk > min_plain && kk <= 0) {
    *w++ = '0';
    *w++ = '.';
    // 0.00012 has kk = -3, so three zeros precede "12".
    for (int i = 0; i < -kk; ++i) *w++ = '0';
    copy(0, length);
  } else {
    *w++ = digits[0];
    if (length > 1) {
      *w++ = '.';
      copy(1, length);
    }
    *w++ = 'e';
    w = std::to_chars(w, w + 8, kk - 1).ptr;
  }
  out.advance(static_cast<std::size_t>(w - start));
}

}  // namespace

// The longest 64-bit integer takes 20 characters, so std::to_chars cannot run out of room.
void write_u64(Sink& out, std::uint64_t v) {
  char* w = out.room(24);
  out.advance(static_cast<std::size_t>(std::to_chars(w, w + 24, v).ptr - w));
}

void write_i64(Sink& out, std::int64_t v) {
  char* w = out.room(24);
  out.advance(static_cast<std::size_t>(std::to_chars(w, w + 24, v).ptr - w));
}

void write_f64(Sink& out, double v) {
  write_float(out, v, 16, -5);
}
void write_f32(Sink& out, float v) {
  write_float(out, v, 13, -6);
}

void write_f64(std::string& out, double v) {
  Sink sink(out);
  write_f64(sink, v);
}

void write_f32(std::string& out, float v) {
  Sink sink(out);
  write_f32(sink, v);
}

}  // namespace corvane::json

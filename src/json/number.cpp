#include "json/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace corvane::json {
namespace {

// Lays out the shortest digits that std::to_chars found. `max_plain` is the largest
// decimal exponent written without exponent notation, `min_plain` the smallest.
template <typename F>
void write_float(std::string& out, F v, int max_plain, int min_plain) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  char digits[32];
  int length = 0;
  for (char c : mantissa) {
    if (c != '.') digits[length++] = c;
  }
  // The value is 0.digits times 10^kk; k is the power of ten of the last digit.
  int kk = exponent + 1;
  int k = kk - length;
  std::string_view d(digits, static_cast<std::size_t>(length));
  if (k >= 0 && kk <= max_plain) {
    out.append(d);
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain) {
    out.append(d.substr(0, static_cast<std::size_t>(kk)));
    out += '.';
    out.append(d.substr(static_cast<std::size_t>(kk)));
  } else if (kk > min_plain && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(d);
  } else {
    out += d.front();
    if (length > 1) {
      out += '.';
      out.append(d.substr(1));
    }
    out += 'e';
    char exp[8];
    auto er = std::to_chars(exp, exp + sizeof exp, kk - 1);
    out.append(exp, er.ptr);
  }
}

}  // namespace

void write_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_f64(std::string& out, double v) {
  write_float(out, v, 16, -5);
}

void write_f32(std::string& out, float v) {
  write_float(out, v, 13, -6);
}

}  // namespace corvane::json

#include "json/write.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace corvane::json {

// The string's capacity grows geometrically, but only a short stretch past the cursor is
// made writable (and so zero-filled) at a time: many short sinks appending to one long
// string would otherwise fill its whole spare capacity again and again.
void Sink::grow(std::size_t n) {
  const std::size_t need = len_ + std::max<std::size_t>(n, 512);
  if (need > out_.capacity()) out_.reserve(std::max(out_.capacity() * 2, need));
  out_.resize(need);
}

namespace {

constexpr std::array<bool, 256> needs_escape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Whether any of the eight bytes is a control character, a quotation mark or a backslash.
bool word_needs_escape(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  return (below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0;
}

char* write_escape(char* w, unsigned char c) {
  *w++ = '\\';
  switch (c) {
    case '"':
      *w++ = '"';
      break;
    case '\\':
      *w++ = '\\';
      break;
    case '\b':
      *w++ = 'b';
      break;
    case '\t':
      *w++ = 't';
      break;
    case '\n':
      *w++ = 'n';
      break;
    case '\f':
      *w++ = 'f';
      break;
    case '\r':
      *w++ = 'r';
      break;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = hex[c >> 4];
      *w++ = hex[c & 0xf];
    }
  }
  return w;
}

}  // namespace

void write_string(Sink& out, std::string_view s) {
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word_needs_escape(word)) break;
    i += 8;
  }
  char* w = out.room(i + 2);
  *w = '"';
  std::memcpy(w + 1, s.data(), i);
  out.advance(i + 1);
  // From the first word that needs a look, byte by byte; at most six bytes per input byte.
  while (i < s.size()) {
    std::size_t chunk = std::min<std::size_t>(s.size() - i, 4096);
    char* start = out.room(chunk * 6 + 1);
    char* p = start;
    for (std::size_t end = i + chunk; i < end; ++i) {
      auto c = static_cast<unsigned char>(s[i]);
      if (needs_escape[c]) {
        p = write_escape(p, c);
      } else {
        *p++ = static_cast<char>(c);
      }
    }
    out.advance(static_cast<std::size_t>(p - start));
  }
  out.put('"');
}

void write_value(Sink& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.put("null");
      return;
    case Kind::Bool:
      out.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Kind::Unsigned:
      write_u64(out, v.as_unsigned());
      return;
    case Kind::Signed:
      write_i64(out, v.as_signed());
      return;
    case Kind::Float:
      write_f64(out, v.as_float());
      return;
    case Kind::String:
      write_string(out, v.as_string());
      return;
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_value(out, e);
      }
      out.put(']');
      return;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_string(out, m.key);
        out.put(':');
        write_value(out, m.value);
      }
      out.put('}');
      return;
    }
  }
}

void write_string(std::string& out, std::string_view s) {
  Sink sink(out);
  write_string(sink, s);
}

void write_value(std::string& out, const Value& v) {
  Sink sink(out);
  write_value(sink, v);
}

namespace detail {

std::string& scratch() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

std::string take_scratch(std::string& buffer) {
  std::string out(buffer);
  // A rare huge text should not stay pinned to the thread.
  if (buffer.capacity() > (std::size_t{16} << 20)) std::string().swap(buffer);
  return out;
}

}  // namespace detail
}  // namespace corvane::json

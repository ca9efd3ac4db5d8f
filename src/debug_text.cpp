#include "debug_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "text/utf8.hpp"

namespace corvane {
namespace {

#include "debug_text_ranges.inc"

// Code points shown as \u{hex}: controls, format characters, surrogates, private use,
// unassigned code points, separators other than the blank, and grapheme extenders
// (combining marks), as of Unicode 14. Sorted, disjoint, inclusive.
bool escaped(char32_t c) {
  const auto* it = std::upper_bound(std::begin(escaped_ranges), std::end(escaped_ranges), c,
                                    [](char32_t value, const auto& range) { return value < range.first; });
  return it != std::begin(escaped_ranges) && c <= std::prev(it)->second;
}

}  // namespace

void append_debug_escape(std::string& out, char32_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const auto c = text::decode_utf8(text, at);
    if (!c) {
      // Not UTF-8: shown byte by byte, so the rendering stays one readable line.
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[at++]));
    } else if (*c == '"' || *c == '\\' || escaped(*c)) {
      append_debug_escape(out, *c);
    } else {
      out.append(text.substr(start, at - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace corvane

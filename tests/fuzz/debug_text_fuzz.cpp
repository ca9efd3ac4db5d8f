#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.hpp"
#include "debug_text.hpp"
#include "log.hpp"
#include "text/utf8.hpp"

// Texts from the environment reach the printed configuration and the log filter as they are.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto quoted = corvane::debug_quoted(text);
  // One readable line: valid UTF-8, quoted, no raw control characters.
  if (!corvane::text::valid_utf8(quoted) || quoted.size() < 2 || quoted.front() != '"' ||
      quoted.back() != '"')
    std::abort();
  for (char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }

  // Masking keeps everything but passwords, so it never makes a text longer than "***" per piece.
  const auto masked = corvane::mask_uri_passwords(text);
  if (masked.size() >
      text.size() + 3 * (1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')))) {
    std::abort();
  }

  const auto parsed = corvane::log::parse_filter(text);
  (void)parsed.filter.enabled(corvane::log::Level::Info, text);
  (void)corvane::parse_timezone(text);
  (void)corvane::parse_max_deleted_user(text);
  return 0;
}

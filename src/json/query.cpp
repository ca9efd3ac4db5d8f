/*
 * Decodes query strings into pairs of valid UTF-8 text and words the error for a value that does
 * not fit its field.
 */
#include "json/query.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace corvane::json {

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  auto pairs = text::form_pairs(query);
  for (auto& [key, value] : pairs) {
    key = text::to_utf8_lossy(std::move(key));
    value = text::to_utf8_lossy(std::move(value));
  }
  return pairs;
}

namespace detail {

// Example: "invalid value for `limit`: string "x", expected u32".
std::string query_value_error(std::string_view key, std::string_view value, std::string_view expected) {
  return fmt::format("invalid value for `{}`: string {}, expected {}", key, debug_quoted(value), expected);
}

}  // namespace detail
}  // namespace corvane::json

/*
 * Builds the wording of read errors as plain strings and keeps no state. The unexpected_*
 * functions phrase what was found, and `unexpected` picks among them by the kind of a Value. Such
 * a phrase goes into invalid_type, which adds what was wanted; the other functions make whole
 * messages. No position appears here: `read` in json/read.hpp appends it for documents.
 */
#include "json/messages.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>

#include "debug_text.hpp"
#include "json/number.hpp"

namespace corvane::json::messages {

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_integer(std::uint64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

// A separate overload keeps the sign: -1 passed as std::uint64_t would print as
// 18446744073709551615.
std::string invalid_integer(std::int64_t value, std::string_view expected) {
  return fmt::format("invalid value: integer `{}`, expected {}", value, expected);
}

// `fields` is the full field count, even where a shorter array would have been accepted.
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", length, record, fields);
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  std::string expected;
  switch (names.size()) {
    case 0:
      return fmt::format("unknown variant `{}`, there are no variants", variant);
    case 1:
      expected = fmt::format("`{}`", names[0]);
      break;
    case 2:
      expected = fmt::format("`{}` or `{}`", names[0], names[1]);
      break;
    default:
      // The separator closes one backtick and opens the next, so names A, B, C give "one of `A`,
      // `B`, `C`".
      expected = fmt::format("one of `{}`", fmt::join(names, "`, `"));
  }
  return fmt::format("unknown variant `{}`, expected {}", variant, expected);
}

std::string untagged(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}

std::string unexpected_null() {
  return "null";
}
std::string unexpected_bool(bool b) {
  return b ? "boolean `true`" : "boolean `false`";
}
std::string unexpected_integer(std::uint64_t u) {
  return fmt::format("integer `{}`", u);
}
std::string unexpected_integer(std::int64_t i) {
  return fmt::format("integer `{}`", i);
}

std::string unexpected_float(double d) {
  std::string text;
  // Non-finite values are spelled out here because write_f64 would turn them into "null". Finite
  // ones keep its form, so 2 shows as `2.0`.
  if (std::isnan(d)) {
    text = "NaN";
  } else if (std::isinf(d)) {
    text = d < 0 ? "-inf" : "inf";
  } else {
    write_f64(text, d);
  }
  return fmt::format("floating point `{}`", text);
}

std::string unexpected_string(std::string_view s) {
  return "string " + debug_quoted(s);
}

std::string unexpected(const Value& value) {
  switch (value.kind()) {
    case Kind::Null:
      return unexpected_null();
    case Kind::Bool:
      return unexpected_bool(value.as_bool());
    case Kind::Unsigned:
      return unexpected_integer(value.as_unsigned());
    case Kind::Signed:
      return unexpected_integer(value.as_signed());
    case Kind::Float:
      return unexpected_float(value.as_float());
    case Kind::String:
      return unexpected_string(value.as_string());
    case Kind::Array:
      return std::string(unexpected_sequence);
    case Kind::Object:
      return std::string(unexpected_map);
  }
  // Reached only for a kind without a case above.
  return {};
}

}  // namespace corvane::json::messages

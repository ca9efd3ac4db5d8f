#pragma once

#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"

// Client-side statement building: values reach the server as escaped literals, never as
// pasted text.
namespace corvane::clickhouse {

// 'text' with backslash and single quote escaped by a backslash.
std::string quote_string(std::string_view text);

// `name` with backslash and backquote escaped by a backslash.
std::string quote_identifier(std::string_view name);

// The quoted names joined by commas, as "?fields" and the column list of an insert read.
std::string field_list(const std::vector<std::string_view>& names);

template <typename T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

// The literal that a value bound to "?" becomes.
template <typename T>
std::string literal(const T& value) {
  if constexpr (TextLike<T>) {
    return quote_string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return fmt::format("{}", value);  // shortest form that reads back; nan and inf are literals too
  } else {
    static_assert(sizeof(T) == 0, "no ClickHouse literal for this type");
  }
}

// Replaces "?fields" by `fields` and each other "?" by the next literal, in order. Marks
// inside quoted text ('...', "...", `...`) stay as they are. Fails when the counts differ
// or "?fields" has no column list to stand for.
Result<std::string> fill_placeholders(std::string_view sql, const std::optional<std::string>& fields,
                                      const std::vector<std::string>& literals);

}  // namespace corvane::clickhouse

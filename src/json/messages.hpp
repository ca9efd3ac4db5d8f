#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

// The texts of reader rejections, worded as JSON readers commonly word them.
namespace corvane::json::messages {

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_integer(std::uint64_t value, std::string_view expected);
std::string invalid_integer(std::int64_t value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names);
std::string untagged(std::string_view name);
inline constexpr std::string_view single_key_map = "invalid value: map, expected map with a single key";

// What a reader found, as such messages show it: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected(const Value& value);
std::string unexpected_null();
std::string unexpected_bool(bool b);
std::string unexpected_integer(std::uint64_t u);
std::string unexpected_integer(std::int64_t i);
std::string unexpected_float(double d);
std::string unexpected_string(std::string_view s);
inline constexpr std::string_view unexpected_sequence = "sequence";
inline constexpr std::string_view unexpected_map = "map";

}  // namespace corvane::json::messages

#pragma once

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/messages.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "result.hpp"

// URL query strings read into records: form-decoded pairs, keys the record does not name
// skipped, each named key at most once.
namespace corvane::json {

// The pairs of an "application/x-www-form-urlencoded" text, in order: split at "&" and at
// the first "=", "+" read as a blank and "%XX" as a byte; a pair without "=" has the empty
// value; empty pieces are skipped; bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

namespace detail {

std::string query_value_error(std::string_view key, std::string_view value, std::string_view expected);

// An optional sign (a minus only for signed types) and one or more decimal digits in range.
template <typename I>
bool parse_decimal(std::string_view text, I& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (std::is_signed_v<I> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::string digits;
  if (negative) {
    digits.reserve(text.size() + 1);
    digits += '-';
    digits += text;
    text = digits;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool parse_query_value(std::string_view key, std::string value, T& out, std::string& error) {
  if constexpr (is_optional<T>::value) {
    return parse_query_value(key, std::move(value), out.emplace(), error);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = std::move(value);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value == "true" || value == "false") {
      out = value == "true";
      return true;
    }
    error = query_value_error(key, value, "a boolean");
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    if (parse_decimal(value, out)) return true;
    error = query_value_error(key, value, integer_name<T>());
    return false;
  } else {
    static_assert(sizeof(T) == 0, "no query reading rule for this type");
  }
}

}  // namespace detail

template <typename T>
Result<T> read_query(std::string_view query) {
  using Members = detail::members<T>;
  constexpr std::size_t n = detail::field_count<T>;
  T out{};
  std::array<bool, n> seen{};
  std::string error;
  for (auto& pair : form_pairs(query)) {
    const std::string& key = pair.first;
    std::string& value = pair.second;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
      using D = boost::mp11::mp_at_c<Members, decltype(index)::value>;
      if (!error.empty() || key != D::name) return;
      if (seen[index]) {
        error = messages::duplicate_field(D::name);
        return;
      }
      seen[index] = true;
      detail::parse_query_value(D::name, std::move(value), out.*D::pointer, error);
    });
    if (!error.empty()) return fail(std::move(error));
  }
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
    using D = boost::mp11::mp_at_c<Members, decltype(index)::value>;
    using F = std::remove_cvref_t<decltype(out.*D::pointer)>;
    if (error.empty() && !seen[index] && !detail::is_optional<F>::value)
      error = messages::missing_field(D::name);
  });
  if (!error.empty()) return fail(std::move(error));
  return out;
}

}  // namespace corvane::json

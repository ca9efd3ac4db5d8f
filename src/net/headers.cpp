/*
 * Keeps the fields in a vector that lookups scan from the front, handing out views into the stored
 * values, so a view must not be used after the fields change.
 */
#include "net/headers.hpp"

#include <algorithm>

#include "text/text.hpp"

namespace corvane::net {

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Must precede add, or the new field would be erased too, and must run before name is moved
  // from.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals(f.first, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (text::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string_view> Headers::first_text(std::string_view name) const {
  // Only the first field counts: if its value is refused, later ones of that name are not tried.
  auto value = first(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return value;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_) {
    if (text::iequals(n, name)) values.emplace_back(v);
  }
  return values;
}

}  // namespace corvane::net

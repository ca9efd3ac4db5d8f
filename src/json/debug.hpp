/*
 * Renders a value as text by walking its type at compile time. debug_string starts with an empty
 * string and debug_any appends to it, calling itself for the parts of optionals, sequences, maps,
 * untagged variants and records, so nested values share one output buffer.
 */
#pragma once

#include <string>
#include <variant>

#include "debug_text.hpp"
#include "json/number.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

// Debug renderings of records for log lines: `Name { field: value, ... }`, texts quoted
// and escaped as in the printed configuration, `Some(...)`/`None` for optionals, maps as
// `{key: value, ...}`, JSON values as their compact text.
namespace corvane::json {
namespace detail {

// Needs `if constexpr`, since a branch such as `*v` or `v.*d.pointer` compiles only for its own
// kind. An optional holding 3 gives `Some(3)`, an empty sequence `[]`.
template <typename T>
void debug_any(std::string& out, const T& v) {
  constexpr FieldKind kind = field_kind<T>;
  if constexpr (kind == FieldKind::json_value) {
    write_value(out, v);
  } else if constexpr (kind == FieldKind::optional) {
    if (v) {
      out += "Some(";
      debug_any(out, *v);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (kind == FieldKind::boolean) {
    out += v ? "true" : "false";
  } else if constexpr (kind == FieldKind::text) {
    out += debug_quoted(v);
  } else if constexpr (is_number_kind<T>) {
    write_to(out, v);
  } else if constexpr (kind == FieldKind::sequence) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      debug_any(out, e);
    }
    out += ']';
  } else if constexpr (kind == FieldKind::map) {
    out += '{';
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out += ", ";
      first = false;
      out += debug_quoted(key);
      out += ": ";
      debug_any(out, e);
    }
    out += '}';
  } else if constexpr (kind == FieldKind::kind) {
    out += kind_to_name(v);
  } else if constexpr (kind == FieldKind::untagged) {
    // The cast to the variant base lets std::visit work on T, and the alternative is then rendered
    // with no mark of which one it is.
    std::visit([&](const auto& alt) { debug_any(out, alt); }, static_cast<const variant_base<T>&>(v));
  } else if constexpr (kind == FieldKind::record) {
    out += record_name<T>();
    out += " { ";
    bool first = true;
    boost::mp11::mp_for_each<members<T>>([&](auto d) {
      if (!first) out += ", ";
      first = false;
      out += d.name;
      out += ": ";
      debug_any(out, v.*d.pointer);
    });
    out += " }";
  } else {
    // The condition depends on T, so it fails only when a type of no listed kind is really
    // rendered.
    static_assert(sizeof(T) == 0, "no debug rendering for this type");
  }
}

}  // namespace detail

template <typename T>
std::string debug_string(const T& v) {
  std::string out;
  detail::debug_any(out, v);
  return out;
}

}  // namespace corvane::json

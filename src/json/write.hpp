#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "json/number.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

// The writer: compact text; records in declaration order, values (whose objects are
// sorted) in key order; absent optionals and non-finite floats as null.
namespace corvane::json {

// Appends `s` as a JSON string: only the quotation mark, the backslash and the control
// characters are escaped (\b \t \n \f \r, else \u00xx); other bytes are copied.
void write_string(std::string& out, std::string_view s);
void write_value(std::string& out, const Value& v);

namespace detail {

template <typename E>
std::string_view kind_to_name(E e) {
  std::string_view name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == e) name = d.name;
  });
  return name;
}

template <typename T>
void write_any(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    write_value(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write_any(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    write_string(out, v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    write_u64(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    write_i64(out, v);
  } else if constexpr (std::is_same_v<T, float>) {
    write_f32(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    write_f64(out, v);
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      write_any(out, e);
    }
    out += ']';
  } else if constexpr (is_map<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_any(out, e);
    }
    out += '}';
  } else if constexpr (KindEnum<T>) {
    write_string(out, kind_to_name(v));
  } else if constexpr (Untagged<T>) {
    std::visit([&](const auto& alt) { write_any(out, alt); }, static_cast<const variant_base<T>&>(v));
  } else if constexpr (Record<T>) {
    static_assert(!has_rest<T>, "records that collect other keys are read only");
    out += '{';
    bool first = true;
    boost::mp11::mp_for_each<members<T>>([&](auto d) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += d.name;
      out += "\":";
      write_any(out, v.*d.pointer);
    });
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing rule for this type");
  }
}

template <typename T>
Value value_of(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    return v ? value_of(*v) : Value();
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Value(v);
  } else if constexpr (is_vector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(value_of(e));
    return a;
  } else if constexpr (is_map<T>::value) {
    std::vector<Member> m;
    m.reserve(v.size());
    for (const auto& [key, e] : v) m.push_back(Member{key, value_of(e)});
    return Object::from_unsorted(std::move(m));
  } else if constexpr (KindEnum<T>) {
    return Value(kind_to_name(v));
  } else if constexpr (Untagged<T>) {
    return std::visit([](const auto& alt) { return value_of(alt); }, static_cast<const variant_base<T>&>(v));
  } else if constexpr (Record<T>) {
    static_assert(!has_rest<T>, "records that collect other keys are read only");
    std::vector<Member> m;
    m.reserve(field_count<T>);
    boost::mp11::mp_for_each<members<T>>([&](auto d) {
      m.push_back(Member{d.name, value_of(v.*d.pointer)});
    });
    return Object::from_unsorted(std::move(m));
  } else {
    static_assert(sizeof(T) == 0, "no JSON value form for this type");
  }
}

}  // namespace detail

// Appends the compact JSON text of `v`.
template <typename T>
void write_to(std::string& out, const T& v) {
  detail::write_any(out, v);
}

template <typename T>
std::string write(const T& v) {
  std::string out;
  detail::write_any(out, v);
  return out;
}

// The assembled form of `v`: every object in it, nested records included, in key order.
template <typename T>
Value to_value(const T& v) {
  return detail::value_of(v);
}

}  // namespace corvane::json

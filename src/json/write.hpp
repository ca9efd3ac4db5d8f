#pragma once

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/number.hpp"
#include "json/record.hpp"
#include "json/sink.hpp"
#include "json/value.hpp"

// The writer: compact text; records in declaration order, values (whose objects are
// sorted) in key order; absent optionals and non-finite floats as null.
namespace corvane::json {

// Appends `s` as a JSON string: only the quotation mark, the backslash and the control
// characters are escaped (\b \t \n \f \r, else \u00xx); other bytes are copied.
void write_string(std::string& out, std::string_view s);
void write_value(std::string& out, const Value& v);
void write_string(Sink& out, std::string_view s);
void write_value(Sink& out, const Value& v);

namespace detail {

// `"name":` of a record field, made once at compile time.
template <typename D>
struct QuotedKey {
  static constexpr std::size_t size = std::char_traits<char>::length(D::name) + 3;
  static constexpr std::array<char, size> text = [] {
    std::array<char, size> a{};
    a[0] = '"';
    for (std::size_t i = 0; i + 3 < size; ++i) a[i + 1] = D::name[i];
    a[size - 2] = '"';
    a[size - 1] = ':';
    return a;
  }();
};

template <typename E>
std::string_view kind_to_name(E e) {
  std::string_view name;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (d.value == e) name = d.name;
  });
  return name;
}

template <typename T>
void write_any(Sink& out, const T& v) {
  constexpr FieldKind kind = field_kind<T>;
  if constexpr (kind == FieldKind::json_value) {
    write_value(out, v);
  } else if constexpr (kind == FieldKind::optional) {
    if (v) {
      write_any(out, *v);
    } else {
      out.put("null");
    }
  } else if constexpr (kind == FieldKind::boolean) {
    out.put(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (kind == FieldKind::text) {
    write_string(out, v);
  } else if constexpr (kind == FieldKind::unsigned_integer) {
    write_u64(out, v);
  } else if constexpr (kind == FieldKind::signed_integer) {
    write_i64(out, v);
  } else if constexpr (kind == FieldKind::floating && std::is_same_v<T, float>) {
    write_f32(out, v);
  } else if constexpr (kind == FieldKind::floating) {
    write_f64(out, v);
  } else if constexpr (kind == FieldKind::sequence) {
    out.put('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.put(',');
      first = false;
      write_any(out, e);
    }
    out.put(']');
  } else if constexpr (kind == FieldKind::map) {
    out.put('{');
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out.put(',');
      first = false;
      write_string(out, key);
      out.put(':');
      write_any(out, e);
    }
    out.put('}');
  } else if constexpr (kind == FieldKind::kind) {
    write_string(out, kind_to_name(v));
  } else if constexpr (kind == FieldKind::untagged) {
    std::visit([&](const auto& alt) { write_any(out, alt); }, static_cast<const variant_base<T>&>(v));
  } else if constexpr (kind == FieldKind::record) {
    static_assert(!has_rest<T>, "records that collect other keys are read only");
    out.put('{');
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<field_count<T>>>([&](auto index) {
      using D = boost::mp11::mp_at_c<members<T>, decltype(index)::value>;
      if constexpr (decltype(index)::value > 0) out.put(',');
      out.put(std::string_view(QuotedKey<D>::text.data(), QuotedKey<D>::size));
      write_any(out, v.*D::pointer);
    });
    out.put('}');
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing rule for this type");
  }
}

template <typename T>
Value value_of(const T& v) {
  constexpr FieldKind kind = field_kind<T>;
  if constexpr (kind == FieldKind::json_value) {
    return v;
  } else if constexpr (kind == FieldKind::optional) {
    return v ? value_of(*v) : Value();
  } else if constexpr (kind == FieldKind::boolean || kind == FieldKind::text || is_number_kind<T>) {
    return Value(v);
  } else if constexpr (kind == FieldKind::sequence) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(value_of(e));
    return a;
  } else if constexpr (kind == FieldKind::map) {
    std::vector<Member> m;
    m.reserve(v.size());
    for (const auto& [key, e] : v) m.push_back(Member{key, value_of(e)});
    return Object::from_unsorted(std::move(m));
  } else if constexpr (kind == FieldKind::kind) {
    return Value(kind_to_name(v));
  } else if constexpr (kind == FieldKind::untagged) {
    return std::visit([](const auto& alt) { return value_of(alt); }, static_cast<const variant_base<T>&>(v));
  } else if constexpr (kind == FieldKind::record) {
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
  Sink sink(out);
  detail::write_any(sink, v);
}

// The text of record `v` cut where the values of the text fields named in `gaps` go, those
// values left out but for their quotation marks: with a content between each two pieces, one
// that needs no escaping (Base64, say), the pieces join to the text `write` makes of `v` with
// those fields holding those contents. For a body that sends such values as they arrive.
template <typename T>
std::vector<std::string> write_around(const T& v, std::initializer_list<std::string_view> gaps) {
  static_assert(field_kind<T> == FieldKind::record);
  std::string text;
  std::vector<std::size_t> cuts;
  {
    Sink out(text);
    out.put('{');
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<detail::field_count<T>>>([&](auto index) {
      using D = boost::mp11::mp_at_c<detail::members<T>, decltype(index)::value>;
      if constexpr (decltype(index)::value > 0) out.put(',');
      out.put(std::string_view(detail::QuotedKey<D>::text.data(), detail::QuotedKey<D>::size));
      if (std::find(gaps.begin(), gaps.end(), std::string_view(D::name)) == gaps.end()) {
        detail::write_any(out, v.*D::pointer);
        return;
      }
      out.put('"');
      cuts.push_back(out.size());
      out.put('"');
    });
    out.put('}');
  }
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(text.substr(from, cut - from));
    from = cut;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

namespace detail {
std::string& scratch();
std::string take_scratch(std::string& buffer);
}  // namespace detail

template <typename T>
std::string write(const T& v) {
  // Written into a buffer the thread keeps, then copied once at its final size: a long
  // text then costs no chain of growing allocations.
  std::string& buffer = detail::scratch();
  write_to(buffer, v);
  return detail::take_scratch(buffer);
}

// The assembled form of `v`: every object in it, nested records included, in key order.
template <typename T>
Value to_value(const T& v) {
  return detail::value_of(v);
}

}  // namespace corvane::json

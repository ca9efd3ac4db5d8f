#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/field_kind.hpp"
#include "json/value.hpp"

// How a record meets JSON. A record is a struct declared with CORVANE_RECORD: its fields,
// in declaration order, are the keys of its object form and the elements of its array
// form, and its name appears in reader messages ("struct MachineData"). A kind is an enum
// declared with CORVANE_KIND, read and written as its enumerator names.
//
// Per-record rules are small functions found by argument-dependent lookup next to the
// record, each taking a `const Record*` that only selects the overload:
//   json_defaults(const R*)      -> json::fields(&R::a, ...): fields that keep their
//                                   initial value when the key is missing
//   json_field_readers(const R*) -> json::field_readers(json::field_reader(&R::a, fn), ...):
//                                   fields read by `Result<F> fn(json::Value)` instead
//   json_rest(const R*)          -> &R::rest: a Value field that collects every other key;
//                                   such a record reads from an object only
//   json_untagged(const U*)      -> "Name": U derives from std::variant and reads as the
//                                   first alternative that fits
#define CORVANE_RECORD(Type, Fields)                                          \
  BOOST_DESCRIBE_STRUCT(Type, (), Fields)                                     \
  [[maybe_unused]] constexpr std::string_view json_record_name(const Type*) { \
    return #Type;                                                             \
  }

#define CORVANE_KIND(Type, ...)                                             \
  BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__)                                    \
  [[maybe_unused]] constexpr std::string_view json_kind_name(const Type*) { \
    return #Type;                                                           \
  }

namespace corvane::json {

template <typename... P>
constexpr std::tuple<P...> fields(P... pointers) {
  return {pointers...};
}

template <typename P, typename F>
struct FieldReader {
  P pointer;
  F read;
};
template <typename P, typename F>
constexpr FieldReader<P, F> field_reader(P pointer, F read) {
  return {pointer, read};
}
template <typename... R>
constexpr std::tuple<R...> field_readers(R... readers) {
  return {readers...};
}

namespace detail {

template <typename T>
using members = boost::describe::describe_members<T, boost::describe::mod_public>;

template <typename T>
constexpr bool has_defaults = requires(const T* p) {
  json_defaults(p);
};
template <typename T>
constexpr bool has_field_readers = requires(const T* p) {
  json_field_readers(p);
};
template <typename T>
constexpr bool has_rest = requires(const T* p) {
  json_rest(p);
};

template <typename A, typename B>
constexpr bool same_pointer(A a, B b) {
  if constexpr (std::is_same_v<A, B>) {
    return a == b;
  } else {
    return false;
  }
}

// Whether the field at `pointer` keeps its initial value when its key is missing.
template <typename T, typename P>
constexpr bool has_default(P pointer) {
  if constexpr (has_defaults<T>) {
    return std::apply([&](auto... d) { return (same_pointer(d, pointer) || ...); },
                      json_defaults(static_cast<const T*>(nullptr)));
  } else {
    return false;
  }
}

template <typename T, typename P>
constexpr bool is_rest(P pointer) {
  if constexpr (has_rest<T>) {
    return same_pointer(json_rest(static_cast<const T*>(nullptr)), pointer);
  } else {
    return false;
  }
}

template <typename T>
constexpr std::size_t field_count = boost::mp11::mp_size<members<T>>::value;

// Array form: one element per field; only a run of defaulted fields at the end may be left off.
template <typename T>
constexpr std::size_t required_elements() {
  std::size_t required = 0;
  std::size_t index = 0;
  boost::mp11::mp_for_each<members<T>>([&](auto d) {
    ++index;
    if (!has_default<T>(d.pointer)) required = index;
  });
  return required;
}

template <typename T>
std::string_view record_name() {
  return json_record_name(static_cast<const T*>(nullptr));
}

template <typename E>
std::string_view kind_name() {
  return json_kind_name(static_cast<const E*>(nullptr));
}

}  // namespace detail
}  // namespace corvane::json

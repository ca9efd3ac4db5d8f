#pragma once

#include <boost/describe.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/value.hpp"

// The one classification of the field types that records are made of, shared by every form
// a record takes (JSON reading and writing, debug text, ClickHouse RowBinary): each form
// branches on `field_kind<T>` and supports the kinds it has a rule for.
namespace corvane::json {

// Maps with text keys: entries come out in key order, a repeated key keeps its last value.
template <typename T>
using Map = std::map<std::string, T, std::less<>>;

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
struct is_map : std::false_type {};
template <typename T>
struct is_map<Map<T>> : std::true_type {};

template <typename T>
concept Described = boost::describe::has_describe_members<T>::value;

// A struct declared with CORVANE_RECORD (json/record.hpp).
template <typename T>
concept Record = Described<T> && requires(const T* p) {
  { json_record_name(p) } -> std::convertible_to<std::string_view>;
};

// An enum declared with CORVANE_KIND (json/record.hpp).
template <typename T>
concept KindEnum = std::is_enum_v<T> && requires(const T* p) {
  { json_kind_name(p) } -> std::convertible_to<std::string_view>;
};

template <typename... A>
std::variant<A...> variant_of(const std::variant<A...>&);

template <typename T>
concept Untagged = requires(const T* p, const T& v) {
  { json_untagged(p) } -> std::convertible_to<std::string_view>;
  variant_of(v);
};

template <typename T>
using variant_base = decltype(variant_of(std::declval<const T&>()));

}  // namespace detail

enum class FieldKind : std::uint8_t {
  json_value,  // json::Value, kept as it stands
  optional,
  boolean,
  text,  // std::string or std::string_view
  unsigned_integer,
  signed_integer,
  floating,
  sequence,  // std::vector
  map,       // json::Map
  kind,      // CORVANE_KIND enum
  untagged,  // std::variant read as its first fitting alternative
  record,    // described struct
  unsupported,
};

template <typename T>
consteval FieldKind field_kind_of() {
  using namespace detail;
  if constexpr (std::is_same_v<T, Value>)
    return FieldKind::json_value;
  else if constexpr (is_optional<T>::value)
    return FieldKind::optional;
  else if constexpr (std::is_same_v<T, bool>)
    return FieldKind::boolean;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>)
    return FieldKind::text;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>)
    return FieldKind::unsigned_integer;
  else if constexpr (std::is_integral_v<T>)
    return FieldKind::signed_integer;
  else if constexpr (std::is_floating_point_v<T>)
    return FieldKind::floating;
  else if constexpr (is_vector<T>::value)
    return FieldKind::sequence;
  else if constexpr (is_map<T>::value)
    return FieldKind::map;
  else if constexpr (KindEnum<T>)
    return FieldKind::kind;
  else if constexpr (Untagged<T>)
    return FieldKind::untagged;
  else if constexpr (Described<T>)
    return FieldKind::record;
  else
    return FieldKind::unsupported;
}

template <typename T>
inline constexpr FieldKind field_kind = field_kind_of<T>();

template <typename T>
inline constexpr bool is_number_kind =
    field_kind<T> == FieldKind::unsigned_integer || field_kind<T> == FieldKind::signed_integer ||
    field_kind<T> == FieldKind::floating;

}  // namespace corvane::json

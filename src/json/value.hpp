#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::json {

// The shape of a JSON value. A number written without fraction or exponent is an
// integer: Unsigned when not negative, Signed when negative; everything else is Float.
enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class Value;
struct Member;

using Array = std::vector<Value>;

// A JSON object whose members stay in ascending byte order of their keys, one member per
// key. Lookup is a binary search.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // The special members are defined below, where Member is complete.
  Object() noexcept;
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Assembles an object from members in any order; of repeated keys the last one counts.
  Object(std::initializer_list<std::pair<std::string_view, Value>> members);
  static Object from_unsorted(std::vector<Member> members);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }

  // Replaces the value of an existing key or inserts the member in its place.
  Value& insert_or_assign(std::string key, Value value);
  // The value under `key`, inserted as null when missing.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}     // NOLINT
  Value(bool b) noexcept : data_(b) {}  // NOLINT
  template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
  noexcept {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        data_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    data_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) noexcept : data_(d) {}                      // NOLINT
  Value(float f) noexcept : data_(static_cast<double>(f)) {}  // NOLINT
  Value(std::string s) noexcept : data_(std::move(s)) {}      // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}        // NOLINT
  Value(const char* s) : data_(std::string(s)) {}             // NOLINT
  Value(Array a) noexcept : data_(std::move(a)) {}            // NOLINT
  Value(Object o) noexcept : data_(std::move(o)) {}           // NOLINT

  static Value object() { return Value(Object()); }
  static Value array() { return Value(Array()); }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }
  bool is_number() const noexcept {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }

  // Accessors for a value known to be of that kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Any number as a float.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The member of an object; nullptr when this is not an object or has no such key.
  const Value* find(std::string_view key) const noexcept;

  friend bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

inline Object::Object() noexcept = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;

inline std::size_t Object::size() const noexcept {
  return members_.size();
}
inline bool Object::empty() const noexcept {
  return members_.empty();
}
inline Object::const_iterator Object::begin() const noexcept {
  return members_.begin();
}
inline Object::const_iterator Object::end() const noexcept {
  return members_.end();
}
inline Object::iterator Object::begin() noexcept {
  return members_.begin();
}
inline Object::iterator Object::end() noexcept {
  return members_.end();
}

inline bool operator==(const Object& a, const Object& b) {
  return a.members_ == b.members_;
}

}  // namespace corvane::json

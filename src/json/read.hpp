/*
 * Turns a document, a JSON text or a Value into a C++ value of the requested type, or into an
 * error text. `read` and `from_value` set up an ErrorSlot and a source, then read_any picks a rule
 * by field_kind at compile time and recurses through containers and records. Both sources offer
 * the same methods, so the rules are templates over Src. A rule that succeeds has consumed exactly
 * one value; one that fails returns false with the slot filled, and reading stops, except in
 * read_untagged, which rewinds and tries the next alternative.
 */
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "json/document.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "result.hpp"

// The generic reader: one set of rules per kind of type, run over either of two sources,
// the token tape of a text (where repeated keys are still visible and errors have a
// position) or a JSON value.
namespace corvane::json {
namespace detail {

// One slot serves a whole read, and a later failure overwrites an earlier one. It may still hold
// the message of a rejected alternative after a successful read, so success is judged by the
// returned bool, not by an empty message.
struct ErrorSlot {
  std::string message;
  std::size_t token = 0;  // the last token consumed when the error was found (tape only)
};

// A cursor over the token tape. Nested values are read through this same object, so each reader
// must leave `pos_` just past the value it was given.
class TapeSource {
 public:
  TapeSource(const Token* tokens, ErrorSlot& error) : t_(tokens), error_(&error) {}

  Kind kind() const noexcept {
    switch (t_[pos_].tag) {
      case Tag::Null:
        return Kind::Null;
      case Tag::False:
      case Tag::True:
        return Kind::Bool;
      case Tag::Unsigned:
        return Kind::Unsigned;
      case Tag::Signed:
        return Kind::Signed;
      case Tag::Float:
        return Kind::Float;
      case Tag::ArrayBegin:
        return Kind::Array;
      case Tag::ObjectBegin:
        return Kind::Object;
      default:
        return Kind::String;
    }
  }
  // The getters read the token's union without looking at its tag, so the caller checks kind()
  // first. Each consumes one token.
  bool get_bool() noexcept { return t_[pos_++].tag == Tag::True; }
  std::uint64_t get_unsigned() noexcept { return t_[pos_++].u; }
  std::int64_t get_signed() noexcept { return t_[pos_++].i; }
  double get_float() noexcept { return t_[pos_++].d; }
  // Leaves the cursor in place. The view refers to the token's text, so it stays usable after
  // skip().
  std::string_view peek_string() const noexcept { return t_[pos_].text(); }
  void get_string(std::string& out) { out.assign(t_[pos_++].text()); }
  std::size_t size() const noexcept { return t_[pos_].size; }

  // A container is left in one step through its end index: for [1,2] at token 0 the end token is
  // 3, so the cursor moves to 4.
  void skip() noexcept {
    const Token& t = t_[pos_];
    pos_ = (t.tag == Tag::ArrayBegin || t.tag == Tag::ObjectBegin) ? t.end + 1 : pos_ + 1;
  }

  // Calls f(key, source) for each member; f must consume the member's value.
  template <typename F>
  bool members(F&& f) {
    // `size` counts members, repeated keys included, so f sees each occurrence. On failure the
    // cursor stays where f stopped.
    std::size_t n = t_[pos_++].size;
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view key = t_[pos_++].text();
      if (!f(key, *this)) return false;
    }
    // Steps over the end token, which puts the cursor there only if f consumed each value
    // completely.
    ++pos_;
    return true;
  }

  template <typename F>
  bool elements(F&& f) {
    std::size_t n = t_[pos_++].size;
    for (std::size_t i = 0; i < n; ++i) {
      if (!f(*this)) return false;
    }
    ++pos_;
    return true;
  }

  void get_value(Value& out) { out = build(); }

  std::string unexpected() const {
    const Token& t = t_[pos_];
    switch (t.tag) {
      case Tag::Null:
        return messages::unexpected_null();
      case Tag::False:
        return messages::unexpected_bool(false);
      case Tag::True:
        return messages::unexpected_bool(true);
      case Tag::Unsigned:
        return messages::unexpected_integer(t.u);
      case Tag::Signed:
        return messages::unexpected_integer(t.i);
      case Tag::Float:
        return messages::unexpected_float(t.d);
      case Tag::ArrayBegin:
        return std::string(messages::unexpected_sequence);
      case Tag::ObjectBegin:
        return std::string(messages::unexpected_map);
      default:
        return messages::unexpected_string(t.text());
    }
  }

  // Consumes the first token of the item at hand and reports that it is not `expected`.
  bool invalid_type(std::string_view expected) {
    // The message is built before the step because unexpected() looks at the current token. The
    // step then makes that token the one fail() records.
    std::string message = messages::invalid_type(unexpected(), expected);
    ++pos_;
    return fail(std::move(message));
  }

  // Records the token before the cursor, so a caller consumes the offending token before failing.
  bool fail(std::string message) {
    error_->message = std::move(message);
    error_->token = pos_ - 1;
    return false;
  }

  std::size_t mark() const noexcept { return pos_; }
  void reset(std::size_t mark) noexcept { pos_ = mark; }
  bool moving() const noexcept { return false; }
  // Reading from the tape copies texts and never alters tokens, so a second attempt needs only
  // reset().
  void set_moving(bool) noexcept {}

 private:
  // Consumes one complete value, calling itself for nested ones. After a container's elements the
  // cursor is on the end token, which is stepped over before returning.
  Value build() {
    const Token& t = t_[pos_++];
    switch (t.tag) {
      case Tag::Null:
        return Value();
      case Tag::False:
        return Value(false);
      case Tag::True:
        return Value(true);
      case Tag::Unsigned:
        return Value(t.u);
      case Tag::Signed:
        return Value(t.i);
      case Tag::Float:
        return Value(t.d);
      case Tag::ArrayBegin: {
        Array a;
        a.reserve(t.size);
        for (std::size_t i = 0; i < t.size; ++i) a.push_back(build());
        ++pos_;
        return Value(std::move(a));
      }
      case Tag::ObjectBegin: {
        std::vector<Member> m;
        m.reserve(t.size);
        for (std::size_t i = 0; i < t.size; ++i) {
          // The key is taken first, so that build() starts at the member's value.
          std::string key(t_[pos_++].text());
          m.push_back(Member{std::move(key), build()});
        }
        ++pos_;
        return Value(Object::from_unsorted(std::move(m)));
      }
      default:
        return Value(std::string(t.text()));
    }
  }

  const Token* t_;
  std::size_t pos_ = 0;
  ErrorSlot* error_;
};

// Reads from a JSON value; when the value is an rvalue its texts and values are moved out.
class ValueSource {
 public:
  ValueSource(Value& value, bool moving, ErrorSlot& error) : v_(&value), moving_(moving), error_(&error) {}

  Kind kind() const noexcept { return v_->kind(); }
  bool get_bool() const { return v_->as_bool(); }
  std::uint64_t get_unsigned() const { return v_->as_unsigned(); }
  std::int64_t get_signed() const { return v_->as_signed(); }
  double get_float() const { return v_->as_float(); }
  std::string_view peek_string() const { return v_->as_string(); }
  void get_string(std::string& out) {
    if (moving_) {
      // Leaves the source string in a moved-from state, so a value can be read this way only once.
      out = std::move(v_->as_string());
    } else {
      out = v_->as_string();
    }
  }
  // Expects an array or an object; whatever is not an array is treated as an object.
  std::size_t size() const { return v_->is_array() ? v_->as_array().size() : v_->as_object().size(); }
  // Nothing to advance: each child value gets a source of its own.
  void skip() const noexcept {}

  template <typename F>
  bool members(F&& f) {
    for (Member& m : v_->as_object()) {
      // The child shares the error slot and inherits the moving flag, so one choice at the top
      // holds for the whole tree.
      ValueSource sub(m.value, moving_, *error_);
      if (!f(std::string_view(m.key), sub)) return false;
    }
    return true;
  }

  template <typename F>
  bool elements(F&& f) {
    for (Value& e : v_->as_array()) {
      ValueSource sub(e, moving_, *error_);
      if (!f(sub)) return false;
    }
    return true;
  }

  void get_value(Value& out) {
    if (moving_) {
      out = std::move(*v_);
    } else {
      out = *v_;
    }
  }

  std::string unexpected() const { return messages::unexpected(*v_); }
  bool invalid_type(std::string_view expected) {
    return fail(messages::invalid_type(unexpected(), expected));
  }
  // Leaves `token` at 0, since a Value has no text position.
  bool fail(std::string message) {
    error_->message = std::move(message);
    return false;
  }

  int mark() const noexcept { return 0; }
  void reset(int) noexcept {}
  bool moving() const noexcept { return moving_; }
  void set_moving(bool moving) noexcept { moving_ = moving; }

 private:
  Value* v_;
  bool moving_;
  ErrorSlot* error_;
};

// Names the width in messages: 300 for a std::uint8_t field gives "invalid value: integer `300`,
// expected u8".
template <typename I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
}

// Declared ahead because the readers for variants and fields call back into it.
template <typename T, typename Src>
bool read_any(Src& in, T& out);

template <typename I, typename Src>
bool read_integer(Src& in, I& out) {
  constexpr std::string_view name = integer_name<I>();
  switch (in.kind()) {
    case Kind::Unsigned: {
      std::uint64_t v = in.get_unsigned();
      // Compared as 64-bit before narrowing, so the cast below cannot change the value.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return in.fail(messages::invalid_integer(v, name));
      }
      out = static_cast<I>(v);
      return true;
    }
    case Kind::Signed: {
      std::int64_t v = in.get_signed();
      // Relies on Kind::Signed meaning a negative number: unsigned targets reject it outright, and
      // signed ones check only the lower limit. For std::int8_t, -128 passes and -129 fails.
      if constexpr (std::is_unsigned_v<I>) {
        return in.fail(messages::invalid_integer(v, name));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          return in.fail(messages::invalid_integer(v, name));
        }
        out = static_cast<I>(v);
        return true;
      }
    }
    default:
      return in.invalid_type(name);
  }
}

// Integers are accepted for floating fields and may round: 9007199254740993 becomes
// 9007199254740992 in a double.
template <typename F, typename Src>
bool read_float(Src& in, F& out) {
  switch (in.kind()) {
    case Kind::Unsigned:
      out = static_cast<F>(in.get_unsigned());
      return true;
    case Kind::Signed:
      out = static_cast<F>(in.get_signed());
      return true;
    case Kind::Float:
      out = static_cast<F>(in.get_float());
      return true;
    default:
      return in.invalid_type(std::is_same_v<F, float> ? "f32" : "f64");
  }
}

template <typename E>
std::span<const std::string_view> kind_names() {
  // Built once per enum and kept for the program's life, so the returned span stays valid.
  static const auto names = [] {
    std::array<std::string_view, boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value> a{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) { a[i++] = d.name; });
    return a;
  }();
  return names;
}

template <typename E>
bool kind_from_name(std::string_view name, E& out) {
  // mp_for_each cannot be left early, so `found` turns the remaining steps into no-ops. Without a
  // match `out` is untouched.
  bool found = false;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
    if (!found && name == d.name) {
      out = d.value;
      found = true;
    }
  });
  return found;
}

// A kind reads from its name, or from {"Name": null}.
template <typename E, typename Src>
bool read_kind(Src& in, E& out) {
  if (in.kind() == Kind::String) {
    std::string_view name = in.peek_string();
    if (kind_from_name(name, out)) {
      in.skip();
      return true;
    }
    std::string message = messages::unknown_variant(name, kind_names<E>());
    // Consumes the string before failing, so that the recorded token is the string itself.
    in.skip();
    return in.fail(std::move(message));
  }
  if (in.kind() == Kind::Object) {
    if (in.size() != 1) {
      // Skips the whole object, which puts the error position after its closing brace.
      in.skip();
      return in.fail(std::string(messages::single_key_map));
    }
    return in.members([&](std::string_view name, Src& value) {
      if (!kind_from_name(name, out)) {
        in.fail(messages::unknown_variant(name, kind_names<E>()));
        return false;
      }
      // {"Name": 3} fails with "invalid type: integer `3`, expected unit".
      if (value.kind() != Kind::Null) return value.invalid_type("unit");
      value.skip();
      return true;
    });
  }
  return in.invalid_type(std::string("enum ") + std::string(kind_name<E>()));
}

// Tries the alternatives in declaration order and keeps the first that reads, so a permissive type
// placed early hides those after it.
template <typename T, typename Src>
bool read_untagged(Src& in, T& out) {
  using Base = variant_base<T>;
  constexpr std::size_t n = std::variant_size_v<Base>;
  auto mark = in.mark();
  bool moving = in.moving();
  bool done = false;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
    if (done) return;
    using Alt = std::variant_alternative_t<decltype(index)::value, Base>;
    in.reset(mark);
    // Only the last alternative may move. An earlier one could fail after taking some texts,
    // leaving the next to read emptied values. With three alternatives, the first two copy.
    in.set_moving(moving && decltype(index)::value + 1 == n);
    // A fresh object per attempt keeps a half-read alternative out of `out`.
    Alt alt{};
    if (read_any(in, alt)) {
      static_cast<Base&>(out) = std::move(alt);
      done = true;
    }
  });
  in.set_moving(moving);
  if (done) return true;
  // The last attempt may have stopped midway. Rewinding and skipping puts the position after the
  // whole value, and fail() replaces that attempt's message.
  in.reset(mark);
  in.skip();
  return in.fail(messages::untagged(json_untagged(static_cast<const T*>(nullptr))));
}

// The null pointer only selects the overload for T.
template <typename T, std::size_t I>
constexpr auto field_reader_at() {
  return std::get<I>(json_field_readers(static_cast<const T*>(nullptr)));
}

// Reads one field, through the record's own field reader where it names one.
template <typename T, typename D, typename Src>
bool read_field(Src& in, T& out) {
  auto& field = out.*D::pointer;
  if constexpr (has_field_readers<T>) {
    constexpr std::size_t n = std::tuple_size_v<decltype(json_field_readers(static_cast<const T*>(nullptr)))>;
    // Finds the reader whose member pointer equals this field's, at compile time; n means there is
    // none.
    constexpr std::size_t found = [] {
      std::size_t at = n;
      boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto i) {
        if (same_pointer(field_reader_at<T, decltype(i)::value>().pointer, D::pointer))
          at = decltype(i)::value;
      });
      return at;
    }();
    if constexpr (found < n) {
      Value v;
      // Takes the complete value before the custom reader runs, so an error it returns is placed
      // after that value.
      in.get_value(v);
      auto read = field_reader_at<T, found>().read(std::move(v));
      if (!read) return in.fail(read.error().message());
      field = std::move(*read);
      return true;
    }
  }
  return read_any(in, field);
}

template <typename T, typename Src>
bool read_record_object(Src& in, T& out) {
  using Members = members<T>;
  constexpr std::size_t n = field_count<T>;
  std::array<bool, n> seen{};
  Value* rest = nullptr;
  // Starts from an empty object, so the as_object() call below is valid and earlier contents do
  // not linger.
  if constexpr (has_rest<T>) {
    rest = &(out.*json_rest(static_cast<const T*>(nullptr)));
    *rest = Value::object();
  }
  bool ok = in.members([&](std::string_view key, Src& value) {
    bool found = false;
    bool good = true;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
      using D = boost::mp11::mp_at_c<Members, decltype(index)::value>;
      // The rest field is not matched by its own name; a key spelled like it is collected as an
      // unknown key.
      if (found || is_rest<T>(D::pointer) || key != D::name) return;
      found = true;
      // Checked before the value is read, so on the tape the position is just after the repeated
      // key.
      if (seen[index]) {
        good = in.fail(messages::duplicate_field(D::name));
        return;
      }
      seen[index] = true;
      good = read_field<T, D>(value, out);
    });
    if (!found) {
      if (rest != nullptr) {
        Value v;
        value.get_value(v);
        // An unknown key that repeats keeps its last value, whereas a repeated named field is an
        // error.
        rest->as_object().insert_or_assign(std::string(key), std::move(v));
      } else {
        value.skip();
      }
    }
    return good;
  });
  if (!ok) return false;
  bool complete = true;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<n>>([&](auto index) {
    using D = boost::mp11::mp_at_c<Members, decltype(index)::value>;
    using F = std::remove_cvref_t<decltype(out.*D::pointer)>;
    // Reports the first missing field in declaration order. Exempt fields keep what `out` already
    // held. The closing brace is consumed by now, so the position follows it.
    if (!complete || seen[index] || is_optional<F>::value || has_default<T>(D::pointer) ||
        is_rest<T>(D::pointer)) {
      return;
    }
    complete = in.fail(messages::missing_field(D::name));
  });
  return complete;
}

template <typename T, typename Src>
bool read_record_array(Src& in, T& out) {
  using Members = members<T>;
  constexpr std::size_t n = field_count<T>;
  constexpr std::size_t required = required_elements<T>();
  std::size_t length = in.size();
  // With three fields of which two are required, lengths 2 and 3 pass while 1 and 4 fail. The
  // upper limit also keeps `i` below n, as mp_with_index demands.
  if (length < required || length > n) {
    in.skip();
    return in.fail(messages::invalid_length(length, record_name<T>(), n));
  }
  std::size_t i = 0;
  return in.elements([&](Src& element) {
    bool good = true;
    boost::mp11::mp_with_index<n>(i++, [&](auto index) {
      using D = boost::mp11::mp_at_c<Members, decltype(index)::value>;
      good = read_field<T, D>(element, out);
    });
    return good;
  });
}

template <typename T, typename Src>
bool read_record(Src& in, T& out) {
  if (in.kind() == Kind::Object) return read_record_object(in, out);
  // A record with a rest field has no positional form, so an array falls through to the type
  // error.
  if (in.kind() == Kind::Array && !has_rest<T>) return read_record_array(in, out);
  return in.invalid_type(std::string("struct ") + std::string(record_name<T>()));
}

template <typename T, typename Src>
bool read_any(Src& in, T& out) {
  constexpr FieldKind kind = field_kind<T>;
  if constexpr (kind == FieldKind::json_value) {
    in.get_value(out);
    return true;
  } else if constexpr (kind == FieldKind::optional) {
    // Null is taken here before the inner type sees it, so an optional Value reads null as empty,
    // not as a null Value.
    if (in.kind() == Kind::Null) {
      in.skip();
      out.reset();
      return true;
    }
    return read_any(in, out.emplace());
  } else if constexpr (kind == FieldKind::boolean) {
    if (in.kind() != Kind::Bool) return in.invalid_type("a boolean");
    out = in.get_bool();
    return true;
  } else if constexpr (kind == FieldKind::text) {
    if (in.kind() != Kind::String) return in.invalid_type("a string");
    in.get_string(out);
    return true;
  } else if constexpr (kind == FieldKind::unsigned_integer || kind == FieldKind::signed_integer) {
    return read_integer(in, out);
  } else if constexpr (kind == FieldKind::floating) {
    return read_float(in, out);
  } else if constexpr (kind == FieldKind::sequence) {
    if (in.kind() != Kind::Array) return in.invalid_type("a sequence");
    out.clear();
    out.reserve(in.size());
    return in.elements([&](Src& element) { return read_any(element, out.emplace_back()); });
  } else if constexpr (kind == FieldKind::map) {
    if (in.kind() != Kind::Object) return in.invalid_type("a map");
    out.clear();
    return in.members([&](std::string_view key, Src& value) {
      // Read into a local first, so a failed value never enters the map. A repeated key replaces
      // the earlier one: {"a":1,"a":2} gives a = 2.
      typename T::mapped_type v{};
      if (!read_any(value, v)) return false;
      out.insert_or_assign(std::string(key), std::move(v));
      return true;
    });
  } else if constexpr (kind == FieldKind::kind) {
    return read_kind(in, out);
  } else if constexpr (kind == FieldKind::untagged) {
    return read_untagged(in, out);
  } else if constexpr (kind == FieldKind::record) {
    return read_record(in, out);
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated.
    static_assert(sizeof(T) == 0, "no JSON reading rule for this type");
  }
}

}  // namespace detail

// Reads a T from a document already checked for syntax; the error names the position.
template <typename T>
Result<T> read(const Document& doc) {
  detail::ErrorSlot error;
  detail::TapeSource in(doc.tokens().data(), error);
  T out{};
  // A partly filled `out` is dropped here; the caller gets either a complete T or the error.
  if (!detail::read_any(in, out)) return fail(error.message + doc.location_after(error.token));
  return out;
}

// Reads a T from JSON text: the text must be one JSON value and fit T.
template <typename T>
Result<T> read(std::string_view text) {
  // The document may end with this call: get_string and build copy texts into strings of their
  // own.
  auto doc = Document::parse(text);
  if (!doc) return std::move(doc).failure();
  return read<T>(*doc);
}

inline Result<Value> parse(std::string_view text) {
  return read<Value>(text);
}

// Converts a JSON value, e.g. the `data` of an envelope, to a T.
template <typename T>
Result<T> from_value(const Value& value) {
  detail::ErrorSlot error;
  // The cast only satisfies the source's pointer type. With moving false, read_untagged and child
  // sources keep it false, so `value` is copied from and not changed.
  detail::ValueSource in(const_cast<Value&>(value), false, error);
  T out{};
  if (!detail::read_any(in, out)) return fail(std::move(error.message));
  return out;
}

// As above, moving texts and nested values out of `value`.
template <typename T>
Result<T> from_value(Value&& value) {
  detail::ErrorSlot error;
  // After a failure `value` may already have lost some texts or nested values, so the caller
  // should not read it again.
  detail::ValueSource in(value, true, error);
  T out{};
  if (!detail::read_any(in, out)) return fail(std::move(error.message));
  return out;
}

}  // namespace corvane::json

/*
 * Carries either a value or an error back to the caller without throwing. `fail` and `unexpected`
 * wrap an error in Unexpected, which converts to a Result of any value type with that error type.
 * A caller tests the Result before it reads a side, and hands an error on through `failure`. The
 * void form stores just an optional error, whose absence means success.
 */
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error.hpp"

namespace corvane {

// The failure side of a Result, so `return fail(...)` converts to any Result<T>.
template <typename E>
struct Unexpected {
  E error;
};
using Failure = Unexpected<Error>;

inline Failure fail(Error error) {
  return Failure{std::move(error)};
}
inline Failure fail(std::string message) {
  return Failure{Error(std::move(message))};
}
// Strips references and const from E, so the failure owns its error: an lvalue is copied in, an
// rvalue moved.
template <typename E>
Unexpected<std::remove_cvref_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

// A value or the error side, shaped like std::expected; store adapters return these instead
// of throwing. Reading the side that is not there is a programming fault.
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The constraints keep this template from taking a Result or an Unexpected, which belong to the
  // other constructors. U defaults to T so that a braced value can be returned.
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                              // NOLINT
  Result(Unexpected<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}  // NOLINT

  bool has_value() const noexcept { return state_.index() == 0; }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  // The check is an assert alone: under NDEBUG, get_if gives null for the absent side and reading
  // it is undefined.
  T& value() & {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  const T& value() const& {
    assert(ok());
    return *std::get_if<0>(&state_);
  }
  // Refers into the expiring Result, so the value must be moved or copied out before the full
  // expression ends.
  T&& value() && {
    assert(ok());
    return std::move(*std::get_if<0>(&state_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }
  const E& error() const& {
    assert(!ok());
    return *std::get_if<1>(&state_);
  }
  E&& error() && {
    assert(!ok());
    return std::move(*std::get_if<1>(&state_));
  }

  // Passes the error on to a caller with another value type.
  Unexpected<E> failure() const& { return {error()}; }
  // Leaves a moved-from error behind; this Result still counts as failed.
  Unexpected<E> failure() && { return {std::move(*this).error()}; }

 private:
  // Index 0 is the value, index 1 the error. Access goes by index, not type, so T and E may be the
  // same type.
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-made Result<void> is a success, so `return {}` reports one.
  Result() = default;
  Result(Unexpected<E> failure) : error_(std::move(failure.error)) {}  // NOLINT

  bool has_value() const noexcept { return !error_; }
  bool ok() const noexcept { return has_value(); }
  explicit operator bool() const noexcept { return has_value(); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }
  Unexpected<E> failure() const& { return {error()}; }
  Unexpected<E> failure() && { return {std::move(*this).error()}; }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace corvane

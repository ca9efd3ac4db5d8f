/*
 * Checks the two login fields and moves the accepted text out of the JSON value. A username of the
 * wrong type is described by its value, a password of the wrong type only by its kind.
 */
#include "http/auth/validate.hpp"

#include "json/messages.hpp"

namespace corvane::http::auth::routes {
namespace {

// Takes the kind and not the value, so the resulting message has no content to show.
std::string_view kind_word(json::Kind kind) {
  switch (kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Unsigned:
    case json::Kind::Signed:
      return "integer";
    case json::Kind::Float:
      return "floating point";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
  }
  return "value";
}

}  // namespace

Result<std::string> validate_username(json::Value value) {
  if (!value.is_string())
    return fail(json::messages::invalid_type(json::messages::unexpected(value), "a string"));
  if (value.as_string().empty()) return fail("username must not be empty");
  return std::move(value.as_string());
}

Result<std::string> validate_password(json::Value value) {
  if (!value.is_string()) return fail(json::messages::invalid_type(kind_word(value.kind()), "a string"));
  // The size is in bytes, not characters: three two-byte UTF-8 letters count as 6 and pass.
  if (value.as_string().size() < 6) return fail("the length of password must be greater than or equal to 6");
  return std::move(value.as_string());
}

}  // namespace corvane::http::auth::routes

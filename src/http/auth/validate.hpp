#pragma once

#include <string>

#include "json/value.hpp"
#include "result.hpp"

// The field readers of the login body: each takes the JSON value found under its key and
// gives the text or the reason for rejecting it.
namespace corvane::http::auth::routes {

Result<std::string> validate_username(json::Value value);
// Never quotes the submitted value, whatever it is.
Result<std::string> validate_password(json::Value value);

}  // namespace corvane::http::auth::routes

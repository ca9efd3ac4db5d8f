#pragma once

#include "http/message.hpp"

// The two token checks put in front of protected routes; a request that fails either gets
// 401 with an empty body and goes no further.
namespace corvane::http::auth::check_auth {

// The token in the `authorization` header only.
Task<Response> check_auth(Request& request, const Handler& next);

// The header token, or else the query key "jwt" (the web event stream, where browsers
// cannot set headers).
Task<Response> check_auth_query(Request& request, const Handler& next);

}  // namespace corvane::http::auth::check_auth

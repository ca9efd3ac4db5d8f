#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

namespace corvane::http::auth::routes {

// POST /auth without a token check; GET /auth behind the header token check, as a route
// layer on that one route.
Router routes(Router router);

// Logs the operator in: 200 `TokenBody`, 401 "wrong username or password", a body
// rejection, or 500 when signing fails.
Task<Response> authorize(Request& request);

// A fresh token for a valid header token (never the query form): 200 `TokenBody`, 401, 500.
Task<Response> refresh(Request& request);

// 200 with a `TokenBody` issued now, or 500 with the signing failure.
Response fresh_token_reply();

}  // namespace corvane::http::auth::routes

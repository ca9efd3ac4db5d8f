/*
 * Trades a valid header token for a fresh one, repeating the route layer's check itself.
 */
#include "http/auth/claims.hpp"
#include "http/auth/routes.hpp"

namespace corvane::http::auth::routes {

Task<Response> refresh(Request& request) {
  if (!claims::check_bearer_token(request.headers)) co_return Response::empty(401);
  co_return fresh_token_reply();
}

}  // namespace corvane::http::auth::routes

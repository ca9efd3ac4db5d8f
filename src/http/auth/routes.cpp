/*
 * Registers login and refresh on one path and builds the token reply that both handlers end with.
 */
#include "http/auth/routes.hpp"

#include "http/auth/check_auth.hpp"
#include "http/auth/claims.hpp"
#include "http/structs/auth.hpp"
#include "json/write.hpp"

namespace corvane::http::auth::routes {

Router routes(Router router) {
  router.route("/auth", post(authorize));
  // GET sits in a router of its own so that the layer covers it alone, leaving POST open to
  // callers without a token.
  return std::move(router).merge(Router().route("/auth", get(refresh)).route_layer(check_auth::check_auth));
}

Response fresh_token_reply() {
  auto token = claims::issue_token();
  if (!token) return Response::text(500, token.error().message());
  return Response::json(200, json::write(TokenBody{.token = std::move(*token)}));
}

}  // namespace corvane::http::auth::routes

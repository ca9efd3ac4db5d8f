/*
 * Puts a token check in front of a handler: a request that passes goes on to `next`, and one that
 * fails is answered here without `next` being called.
 */
#include "http/auth/check_auth.hpp"

#include "http/auth/claims.hpp"
#include "json/query.hpp"

namespace corvane::http::auth::check_auth {
namespace {

// Of a key given twice the later value counts.
claims::Query query_map(std::string_view query) {
  claims::Query map;
  for (auto& [key, value] : json::form_pairs(query)) map.insert_or_assign(std::move(key), std::move(value));
  return map;
}

}  // namespace

Task<Response> check_auth(Request& request, const Handler& next) {
  if (!claims::check_bearer_token(request.headers)) co_return Response::empty(401);
  co_return co_await next(request);
}

Task<Response> check_auth_query(Request& request, const Handler& next) {
  // The query is parsed only when the header check fails; a request without one is checked as an
  // empty query.
  if (claims::check_bearer_token(request.headers) ||
      claims::check_query_token(query_map(request.query().value_or("")))) {
    co_return co_await next(request);
  }
  co_return Response::empty(401);
}

}  // namespace corvane::http::auth::check_auth

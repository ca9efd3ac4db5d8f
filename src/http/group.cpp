/*
 * Keeps the group list as one text. A PUT parses the body into typed groups, stores them written
 * out again as JSON and then notifies the web clients; a GET returns the stored text without
 * parsing it.
 */
#include "http/group.hpp"

#include <vector>

#include "http/auth/check_auth.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/structs/group.hpp"
#include "http/web_sse.hpp"
#include "json/json.hpp"
#include "redis/commands.hpp"

namespace corvane::http::group {

Task<Response> get_groups(Request&) {
  auto stored = co_await redis::get(redis::names::groups);
  if (!stored) co_return Response::text(500, stored.error().message());
  co_return Response::json(200, std::move(*stored).value_or("[]"));
}

Task<Response> set_groups(Request& request) {
  auto groups = json_body<std::vector<Group>>(request);
  if (!groups) co_return std::move(groups).error();
  auto stored = co_await redis::set(redis::names::groups, json::write(*groups));
  if (!stored) co_return Response::text(500, stored.error().message());
  // Reached only after a successful store, so a list that was not saved is not announced; the
  // groups are no longer needed and can be moved.
  web_sse::notify_groups_updated(std::move(*groups));
  co_return Response::empty(204);
}

Router routes(Router router) {
  router.route("/groups", get(get_groups).put(set_groups).method_layer("PUT", auth::check_auth::check_auth));
  return router;
}

}  // namespace corvane::http::group

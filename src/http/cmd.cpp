/*
 * Turns each operator POST into one typed push. A handler only names a command type and its
 * sender; the shared template parses the body, hands the command over and answers. The routes are
 * put on a fresh router, given the token check there and then merged into the caller's router.
 */
#include "http/cmd.hpp"

#include <string>

#include "http/auth/check_auth.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"

namespace corvane::http::cmd {
namespace {

constexpr std::string_view prefix = "/cmd";

// The body is read before the push, so a refused one uses up no flow id.
template <typename Command, void (*push)(Command)>
Task<Response> relay(Request& request) {
  auto command = json_body<Command>(request);
  // A refused body ends here with the 415, 413, 400 or 422 response that json_body built.
  if (!command) co_return std::move(command).error();
  // The sender returns nothing, so the 200 says that the command was read and handed over, not
  // that a machine acted on it.
  push(std::move(*command));
  co_return Response::empty(200);
}

// A string_view cannot be appended to, so the prefix is copied into a string first: "/door/open"
// gives "/cmd/door/open".
std::string path(std::string_view suffix) {
  return std::string(prefix).append(suffix);
}

}  // namespace

// Not a coroutine itself: it returns relay's task, which keeps the reference, so `request` must
// outlive that task.
Task<Response> eject_all(Request& request) {
  return relay<structs::EjectAll, sse::send_eject_all>(request);
}
Task<Response> eject_group(Request& request) {
  return relay<structs::EjectGroup, sse::send_eject_group>(request);
}
Task<Response> eject_one(Request& request) {
  return relay<structs::EjectOne, sse::send_eject>(request);
}
Task<Response> rent_card(Request& request) {
  return relay<structs::RentCard, sse::send_rent>(request);
}
Task<Response> send_message(Request& request) {
  return relay<structs::Message, sse::send_message>(request);
}
Task<Response> open_door(Request& request) {
  return relay<structs::OpenDoor, sse::send_open_door>(request);
}
Task<Response> close_door(Request& request) {
  return relay<structs::CloseDoor, sse::send_close_door>(request);
}

Router routes(Router router) {
  return std::move(router).merge(Router()
                                     .route(path("/eject-all"), post(eject_all))
                                     .route(path("/eject-group"), post(eject_group))
                                     .route(path("/eject"), post(eject_one))
                                     .route(path("/rent"), post(rent_card))
                                     .route(path("/send-message"), post(send_message))
                                     .route(path("/door/open"), post(open_door))
                                     .route(path("/door/close"), post(close_door))
                                     .route_layer(auth::check_auth::check_auth));
}

}  // namespace corvane::http::cmd

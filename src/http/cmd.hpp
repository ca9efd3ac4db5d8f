#pragma once

#include "http/message.hpp"

namespace corvane::http {
class Router;
}

// Operators' commands for the machines: each route reads its command and pushes it to every
// open machine stream at once; nothing is stored or checked, and the answer is an empty 200.
namespace corvane::http::cmd {

// POST /cmd/eject-all
Task<Response> eject_all(Request& request);
// POST /cmd/eject-group
Task<Response> eject_group(Request& request);
// POST /cmd/eject
Task<Response> eject_one(Request& request);
// POST /cmd/rent
Task<Response> rent_card(Request& request);
// POST /cmd/send-message
Task<Response> send_message(Request& request);
// POST /cmd/door/open
Task<Response> open_door(Request& request);
// POST /cmd/door/close
Task<Response> close_door(Request& request);

// The seven POST routes under "/cmd", behind the header token check as a route layer.
Router routes(Router router);

}  // namespace corvane::http::cmd

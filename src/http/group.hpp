#pragma once

#include "http/message.hpp"

namespace corvane::http {
class Router;
}

// The group list: one JSON array text in the string key `groups`, kept for the web clients
// and never read by the service itself.
namespace corvane::http::group {

// GET /groups: the stored text as it stands, "[]" before the first PUT.
Task<Response> get_groups(Request& request);
// PUT /groups: stores the list as its own compact text and announces it.
Task<Response> set_groups(Request& request);

// "/groups": GET open to everyone, PUT behind the header token check on that method only.
Router routes(Router router);

}  // namespace corvane::http::group

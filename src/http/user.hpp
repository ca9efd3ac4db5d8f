#pragma once

#include "http/message.hpp"
#include "http/user/store.hpp"

namespace corvane::http {
class Router;
}

// The operators' user routes and the photo download.
namespace corvane::http::user {

// GET /users
Task<Response> list_users(Request& request);
// POST /users
Task<Response> create_user(Request& request);
// GET /users/:id
Task<Response> get_user_detail(Request& request);
// PUT /users/:id
Task<Response> update_user(Request& request);
// DELETE /users/:id
Task<Response> delete_user(Request& request);
// GET /upload/:userId/:filename
Task<Response> get_user_photo(Request& request);

// "/users" and "/users/:id" with the header token check as a per-path layer; the photo
// download without one.
Router routes(Router router);

}  // namespace corvane::http::user

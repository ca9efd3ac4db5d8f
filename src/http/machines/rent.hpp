#pragma once

#include <string_view>

#include "http/message.hpp"

namespace corvane::http::machines {

// The reply of the rent check: {"data":{"message":...,"proved":...}}.
std::string rent_answer(bool proved, std::string_view message);

// POST /rent: whether the user may take the card; on a yes the card is bound to the user
// before the answer goes out.
Task<Response> rent_check(Request& request);

}  // namespace corvane::http::machines

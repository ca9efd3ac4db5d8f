#pragma once

#include <string_view>

#include "http/message.hpp"

// The CORS layer, outermost around every request: any origin, any method, any request
// header, no credentials.
namespace corvane::http::cors {

inline constexpr std::string_view vary =
    "origin, access-control-request-method, access-control-request-headers";

// Every OPTIONS request, on any path, is a preflight and is answered by `preflight()`
// without routing.
inline bool is_preflight(std::string_view method) {
  return method == "OPTIONS";
}

// 200, empty body, the three allow headers "*" and vary. Built once.
const Response& preflight();

// For every other answer: access-control-allow-origin "*" (replacing any value) and the
// vary value appended to what the response has.
void decorate(Response& response);

// The router's 404 with the CORS headers, built once.
const Response& not_found();

}  // namespace corvane::http::cors

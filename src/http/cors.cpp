/*
 * Supplies the CORS headers: two shared responses, each built at first use, and one function that
 * puts the headers on a response in place.
 */
#include "http/cors.hpp"

#include <string>

namespace corvane::http::cors {

const Response& preflight() {
  // Callers share this one object; whoever needs to change it must copy it.
  static const Response response = [] {
    auto r = Response::empty(200);
    r.headers.add("access-control-allow-origin", "*");
    r.headers.add("access-control-allow-methods", "*");
    r.headers.add("access-control-allow-headers", "*");
    r.headers.add("vary", std::string(vary));
    return r;
  }();
  return response;
}

void decorate(Response& response) {
  response.headers.set("access-control-allow-origin", "*");
  response.headers.add("vary", std::string(vary));
}

const Response& not_found() {
  static const Response response = [] {
    auto r = Response::empty(404);
    decorate(r);
    return r;
  }();
  return response;
}

}  // namespace corvane::http::cors

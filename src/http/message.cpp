/*
 * Splits a request target into path and query, looks up route parameters and builds plain
 * responses. The accessors return views into the request's own strings, so a result holds only
 * while those strings stay unchanged.
 */
#include "http/message.hpp"

namespace corvane::http {

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" `find` gives npos and `substr` takes the whole target.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto at = t.find('?');
  if (at == std::string_view::npos) return std::nullopt;
  // A trailing "?" gives an empty query, not nullopt.
  return t.substr(at + 1);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [n, v] : params) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace corvane::http

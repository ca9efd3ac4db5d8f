#include "http/extract.hpp"

#include <algorithm>

namespace corvane::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_json_content_type(const Headers& headers) {
  auto value = headers.first("content-type");
  if (!value) return false;
  std::string mime = lower(trim(value->substr(0, value->find(';'))));
  std::string_view m = mime;
  auto slash = m.find('/');
  if (slash == std::string_view::npos || trim(m.substr(0, slash)) != "application") return false;
  std::string_view subtype = trim(m.substr(slash + 1));
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

namespace detail {

std::optional<Response> reject_body(const Request& req) {
  if (!is_json_content_type(req.headers)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (req.body_error) {
    unsigned status = req.body_error->ends_with("length limit exceeded") ? 413 : 400;
    return Response::text(status, "Failed to buffer the request body: " + *req.body_error);
  }
  return std::nullopt;
}

Response reject_syntax(const Error& error) {
  return Response::text(400, "Failed to parse the request body as JSON: " + error.message());
}

Response reject_data(const Error& error) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.message());
}

Response reject_query(const Error& error) {
  return Response::text(400, "Failed to deserialize query string: " + error.message());
}

}  // namespace detail
}  // namespace corvane::http

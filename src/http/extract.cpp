/*
 * Decides whether a request body may be parsed as JSON and words the refusals that json_body and
 * query return. json_body calls reject_body first, then parses, then converts, so a refusal comes
 * from the earliest stage that failed.
 */
#include "http/extract.hpp"

#include "text/text.hpp"

namespace corvane::http {
namespace {}  // namespace

bool is_json_content_type(const Headers& headers) {
  auto value = headers.first("content-type");
  if (!value) return false;
  // Without a ';' find gives npos and substr takes the whole value; "Application/JSON;
  // charset=utf-8" becomes "application/json".
  std::string mime = text::ascii_lower(text::trim(value->substr(0, value->find(';'))));
  std::string_view m = mime;
  auto slash = m.find('/');
  if (slash == std::string_view::npos || text::trim(m.substr(0, slash)) != "application") return false;
  std::string_view subtype = text::trim(m.substr(slash + 1));
  // The length test refuses a bare "+json", while "problem+json" passes.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

namespace detail {

std::optional<Response> reject_body(const Request& req) {
  // Checked before the body error, so an oversized text/plain body gets 415, not 413.
  if (!is_json_content_type(req.headers)) {
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  }
  if (req.body_error) {
    const unsigned status = req.body_error->kind() == Errc::body_too_large ? 413 : 400;
    return Response::text(status, "Failed to buffer the request body: " + req.body_error->message());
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

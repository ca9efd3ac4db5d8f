#pragma once

#include <optional>
#include <utility>

#include "http/message.hpp"
#include "json/document.hpp"
#include "json/query.hpp"
#include "json/read.hpp"
#include "result.hpp"

// The standard reading of a request body or query, done before a handler's own logic:
//   auto body = http::json_body<EjectOne>(req);
//   if (!body) co_return std::move(body).error();
namespace corvane::http {

// The record read from a request, or the response that refuses the request.
template <typename T>
using Extracted = Result<T, Response>;

// application/json, or any application/<subtype>+json; parameters ignored.
bool is_json_content_type(const Headers& headers);

namespace detail {

// 415 for a content type that is not JSON; 413 or 400 when the body could not be read whole.
std::optional<Response> reject_body(const Request& req);
Response reject_syntax(const Error& error);
Response reject_data(const Error& error);
Response reject_query(const Error& error);

}  // namespace detail

// Reads the request body as a T: 415 "Expected request with `Content-Type:
// application/json`", 413/400 "Failed to buffer the request body: ...", 400 "Failed to
// parse the request body as JSON: ...", 422 "Failed to deserialize the JSON body into the
// target type: ...".
template <typename T>
Extracted<T> json_body(const Request& req) {
  if (auto rejection = detail::reject_body(req)) return unexpected(std::move(*rejection));
  auto doc = json::Document::parse(req.body);
  if (!doc) return unexpected(detail::reject_syntax(doc.error()));
  auto value = json::read<T>(*doc);
  if (!value) return unexpected(detail::reject_data(value.error()));
  return std::move(*value);
}

// Reads the query string as a T: 400 "Failed to deserialize query string: ..." otherwise.
template <typename T>
Extracted<T> query(const Request& req) {
  auto value = json::read_query<T>(req.query().value_or(std::string_view()));
  if (!value) return unexpected(detail::reject_query(value.error()));
  return std::move(*value);
}

}  // namespace corvane::http

#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "runtime/asio.hpp"

// The request and response as handlers see them: plain values, no HTTP library types.
namespace corvane::http {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  void clear() noexcept { fields_.clear(); }

  std::optional<std::string_view> first(std::string_view name) const;
  std::vector<std::string_view> all(std::string_view name) const;
  // The first value when it holds only visible ASCII, blanks and tabs; a value with any
  // other byte counts as absent.
  std::optional<std::string_view> first_text(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target: path and optional "?query"
  Headers headers;
  std::string body;
  // Set when the body could not be read whole (`Errc::body_too_large` for "length limit
  // exceeded"); handlers that read a body answer with it, the others ignore it.
  std::optional<Error> body_error;
  // ":name" segments of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;

  std::string_view path() const;
  // The text after "?", or nullopt when the target has none.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> param(std::string_view name) const;
};

// Produces the next piece of a streamed body; nullopt ends the stream.
using ChunkSource = std::function<Task<std::optional<std::string>>()>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent in chunks as the source yields them and `body` is unused.
  ChunkSource stream;

  static Response empty(unsigned status);
  // "text/plain; charset=utf-8"
  static Response text(unsigned status, std::string body);
  // "application/json"
  static Response json(unsigned status, std::string body);
};

using Handler = std::function<Task<Response>(Request&)>;
// A layer in front of a handler: it may answer itself or call `next`.
using Middleware = std::function<Task<Response>(Request&, const Handler& next)>;

}  // namespace corvane::http

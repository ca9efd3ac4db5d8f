#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "net/headers.hpp"
#include "runtime/asio.hpp"
#include "runtime/requester.hpp"

// The request and response as handlers see them: plain values, no HTTP library types.
namespace corvane::http {

using net::Headers;

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target: path and optional "?query"
  Headers headers;
  std::string body;
  // Set when the body could not be read whole (`Errc::body_too_large` for "length limit
  // exceeded", else the parser's error, such as "bad chunk"); handlers that read a body
  // answer with it, the others ignore it.
  std::optional<Error> body_error;
  // ":name" segments of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the server: reads the body into `body` (or sets `body_error`). The router calls
  // it only when a handler is about to run, after the route's token checks, so a refused
  // request never has its body read. Unset when the body is there from the start. False:
  // the client went away or stalled, and the request goes no further.
  std::function<Task<bool>()> read_body;
  // Set by the server: the client, who may leave while the answer is being made (see
  // runtime::LongWork). Null where nobody watches.
  const runtime::Requester* requester = nullptr;

  std::string_view path() const;
  // The text after "?", or nullopt when the target has none.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> param(std::string_view name) const;
};

// A body sent in pieces as they come: the server writes what each `next` gives as one
// chunk, until `next` tells that the body has ended. The pieces are shared read-only, so an
// event stream hands out the texts its channel holds without copying them.
class StreamBody {
 public:
  using Piece = std::shared_ptr<const std::string>;
  // What `next` found: pieces to send, the end of the body, or a failure after part of the
  // body went out, which cannot be taken back: the connection closes there, without the
  // body's end, so the client cannot take what it got for the whole.
  enum class Next : std::uint8_t { more, end, cut };

  virtual ~StreamBody() = default;
  // Waits for what comes next and appends it to `pieces`.
  virtual Task<Next> next(std::vector<Piece>& pieces) = 0;
  // The client has gone away: a `next` waiting now or later may end early. Called on the
  // executor that runs `next`.
  virtual void stop() noexcept {}
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent in chunks as it yields them and `body` is unused.
  std::shared_ptr<StreamBody> stream;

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

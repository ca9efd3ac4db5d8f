#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

namespace corvane::http {

// Request bodies are read up to this size; a longer one, or one that is not well-formed,
// leaves the body empty and sets `Request::body_error`, and the connection closes after the
// answer.
inline constexpr std::size_t max_body_size = 2 * 1024 * 1024;

// Binds a listener to an address text "host:port": a literal IPv4 socket address is used
// as it stands; otherwise the port after the last ":" must be 0 to 65535 (an optional "+",
// decimal digits; else "invalid port value") and each address the resolver gives for the
// host is tried in turn.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                              std::string_view address);

// How long a connection may keep the server waiting, and how many may be open at once. A
// response takes as long as its client keeps taking bytes of it: the time a streamed body
// waits for its next piece is the server's, never the client's.
struct ServerLimits {
  // From the first byte of a request head (or the accept) to its end.
  std::chrono::milliseconds head{std::chrono::seconds(20)};
  // A keep-alive connection between the end of one response and the next request's first byte.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // A request body, once the server has started reading it.
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // Open connections at once; 0: what the descriptor limit leaves (see connection_bound).
  std::size_t connections = 0;
  // A client taking no byte of the response it is being sent.
  std::chrono::milliseconds send{std::chrono::seconds(60)};
};

// How many connections may be open at once under a descriptor limit of `limit`, the process
// holding `held` descriptors itself (its runtime, the listener): what the limit leaves, less a
// reserve of an eighth of the limit (at least 64) for the connections to the stores, downloads
// and files, or half of what it leaves when that is small; 0 when it leaves none.
std::size_t connection_bound(std::size_t limit, std::size_t held);
// The same for this process now, with the descriptors it holds; an error when the limit leaves
// no room for one connection.
Result<std::size_t> connection_bound();

// Accepts connections for ever; each one is served by a task on a strand of the runtime's
// workers. The router's dispatch gives every answer, CORS included.
Task<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                       ServerLimits limits = {});

}  // namespace corvane::http

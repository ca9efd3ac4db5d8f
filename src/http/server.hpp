#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "http/router.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

namespace corvane::http {

// Request bodies are read up to this size; a longer one leaves the body empty and sets
// `Request::body_error`, and the connection closes after the answer.
inline constexpr std::size_t max_body_size = 2 * 1024 * 1024;

// Binds a listener to an address text "host:port": a literal IPv4 socket address is used
// as it stands; otherwise the port after the last ":" must be 0 to 65535 (an optional "+",
// decimal digits; else "invalid port value") and each address the resolver gives for the
// host is tried in turn.
Result<asio::ip::tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                              std::string_view address);

// Accepts connections for ever; each one is served by a task on a worker of the runtime,
// with CORS around the router.
Task<void> accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router);

}  // namespace corvane::http

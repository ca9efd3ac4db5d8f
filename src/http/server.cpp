#include "http/server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "http/cors.hpp"
#include "log.hpp"
#include "runtime/workers.hpp"

namespace corvane::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view log_target = "corvane::http::server";
constexpr std::size_t header_limit = 64 * 1024;

// Reads one request straight into the connection's Request, whose strings keep their
// capacity from one request to the next.
class RequestReader final : public bhttp::basic_parser<true> {
 public:
  explicit RequestReader(Request& request) : request_(request) {
    this->header_limit(corvane::http::header_limit);
    body_limit(max_body_size);
  }

  int version() const noexcept { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
    request_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    request_.body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  int version_ = 11;
};

void reset(Request& request) {
  request.method.clear();
  request.target.clear();
  request.headers.clear();
  // A large body is not worth keeping for the connection's next request.
  if (request.body.capacity() > 64 * 1024) {
    std::string().swap(request.body);
  } else {
    request.body.clear();
  }
  request.body_error.reset();
  request.params.clear();
}

bool is_parse_error(const error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// A client that speaks HTTP/2 from the first byte gets no HTTP/1 answer, only the close.
bool opens_http2(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view received(static_cast<const char*>(data.data()), data.size());
  return received.starts_with("PRI * HTTP/2.0\r\n");
}

bool expects_continue(const Request& request) {
  const auto expect = request.headers.first("expect");
  return expect && beast::iequals(*expect, "100-continue");
}

bool without_body(unsigned status) {
  return status < 200 || status == 204 || status == 304;
}

// Framing is the server's: a handler's own framing fields are not sent.
bool framing_field(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "connection");
}

// A field that would break the response head (a line break in it) is dropped.
bool sendable(std::string_view name, std::string_view value) {
  constexpr std::string_view breaking{"\r\n\0", 3};
  return !name.empty() && name.find_first_of(": \t") == std::string_view::npos &&
         name.find_first_of(breaking) == std::string_view::npos &&
         value.find_first_of(breaking) == std::string_view::npos;
}

struct Framing {
  int version;      // 10 or 11
  bool keep_alive;  // in: what the request allows; out: whether the connection goes on
  bool head;        // HEAD request: headers only
};

void write_head(std::string& out, const Response& response, const Framing& framing, bool chunked) {
  auto to = std::back_inserter(out);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(response.status));
  fmt::format_to(to, "HTTP/1.1 {} {}\r\n", response.status, reason == "<unknown-status>" ? "" : reason);
  for (const auto& [name, value] : response.headers) {
    if (framing_field(name) || !sendable(name, value)) continue;
    fmt::format_to(to, "{}: {}\r\n", name, value);
  }
  if (!without_body(response.status)) {
    if (chunked) {
      out += "transfer-encoding: chunked\r\n";
    } else if (!response.stream) {
      fmt::format_to(to, "content-length: {}\r\n", response.body.size());
    }
  }
  if (!framing.keep_alive) {
    out += "connection: close\r\n";
  } else if (framing.version < 11) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Returns when the peer has closed its side or the connection failed. Bytes that arrive
// meanwhile stay in `buffer` for the next request.
Task<void> watch_peer(tcp::socket& socket, beast::flat_buffer& buffer) {
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
    if (buffer.size() > header_limit) co_return;
  }
}

// Sends the pieces of a streamed body until the source ends it; false when the client went
// away or the source failed.
Task<bool> stream_body(tcp::socket& socket, const ChunkSource& source, bool chunked,
                       beast::flat_buffer& buffer) {
  std::array<char, 20> size_line{};
  for (;;) {
    std::optional<std::string> chunk;
    try {
      auto next = co_await (source() || watch_peer(socket, buffer));
      if (next.index() == 1) co_return false;
      chunk = std::move(std::get<0>(next));
    } catch (...) {
      runtime::report_fault("streamed response failed", std::current_exception());
      co_return false;
    }
    if (!chunk) break;
    if (chunk->empty()) continue;
    if (!chunked) {
      auto [ec, _] = co_await asio::async_write(socket, asio::buffer(*chunk), use_tuple);
      if (ec) co_return false;
      continue;
    }
    const auto end = fmt::format_to(size_line.data(), "{:x}\r\n", chunk->size());
    const std::array<asio::const_buffer, 3> pieces = {
        asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())),
        asio::buffer(*chunk), asio::buffer("\r\n", 2)};
    auto [ec, _] = co_await asio::async_write(socket, pieces, use_tuple);
    if (ec) co_return false;
  }
  if (chunked) {
    auto [ec, _] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
    if (ec) co_return false;
  }
  co_return true;
}

// Writes the response; false when the connection is to end.
Task<bool> write_response(tcp::socket& socket, const Response& response, Framing& framing, std::string& out,
                          beast::flat_buffer& buffer) {
  const bool streamed = response.stream && !without_body(response.status);
  const bool chunked = streamed && framing.version >= 11;
  if (streamed && !chunked && !framing.head) framing.keep_alive = false;  // the body ends with the connection
  out.clear();
  write_head(out, response, framing, chunked);
  const bool send_body = !framing.head && !streamed && !without_body(response.status);
  const std::array<asio::const_buffer, 2> pieces = {
      asio::buffer(out), send_body ? asio::buffer(response.body) : asio::const_buffer()};
  auto [ec, _] = co_await asio::async_write(socket, pieces, use_tuple);
  if (ec) co_return false;
  if (streamed && !framing.head && !co_await stream_body(socket, response.stream, chunked, buffer))
    co_return false;
  co_return framing.keep_alive;
}

Task<void> discard_input(tcp::socket& socket) {
  std::array<char, 16 * 1024> sink{};
  for (;;) {
    auto [ec, _] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
  }
}

// After answering a request whose body was left unread: the client gets our answer before
// the close instead of a reset, as long as it finishes sending within two seconds.
Task<void> close_after_unread_body(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer deadline(socket.get_executor(), std::chrono::seconds(2));
  co_await (discard_input(socket) || deadline.async_wait(use_tuple));
}

Task<void> answer_bad_request(tcp::socket& socket, const error_code& ec) {
  const std::string_view text =
      ec == bhttp::error::header_limit
          ? "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\n"
            "connection: close\r\n\r\n"
          : "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(text), use_tuple);
}

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  Request request;
  std::string out;
  for (;;) {
    reset(request);
    RequestReader reader(request);
    bool too_long = false;
    {
      auto [ec, _] = co_await bhttp::async_read_header(socket, buffer, reader, use_tuple);
      if (ec == bhttp::error::body_limit) {
        too_long = true;
      } else if (ec) {
        if (is_parse_error(ec) && !opens_http2(buffer)) co_await answer_bad_request(socket, ec);
        co_return;
      }
    }
    Framing framing{reader.version() >= 11 ? 11 : 10, !too_long && reader.keep_alive(),
                    request.method == "HEAD"};
    if (!too_long && !reader.is_done()) {
      if (expects_continue(request)) {
        auto [ec, _] =
            co_await asio::async_write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), use_tuple);
        if (ec) co_return;
      }
      auto [ec, _] = co_await bhttp::async_read(socket, buffer, reader, use_tuple);
      if (ec == bhttp::error::body_limit) {
        too_long = true;
        framing.keep_alive = false;
      } else if (ec) {
        if (is_parse_error(ec)) co_await answer_bad_request(socket, ec);
        co_return;
      }
    }
    if (too_long) {
      request.body.clear();
      request.body_error = Error(Errc::body_too_large, "length limit exceeded");
    }

    const Response* fixed = nullptr;
    Response answer;
    if (cors::is_preflight(request.method)) {
      fixed = &cors::preflight();
    } else {
      const auto found = router->resolve(request.method, request.path(), request.params);
      switch (found.kind) {
        case Router::Resolution::Kind::NotFound:
          fixed = &cors::not_found();
          break;
        case Router::Resolution::Kind::MethodNotAllowed:
          answer = method_not_allowed(found.allow);
          break;
        case Router::Resolution::Kind::Call:
          try {
            answer = co_await (*found.handler)(request);
          } catch (...) {
            runtime::report_fault("request handler failed", std::current_exception());
            co_return;
          }
          break;
      }
      if (fixed == nullptr) cors::decorate(answer);
    }

    const bool more =
        co_await write_response(socket, fixed != nullptr ? *fixed : answer, framing, out, buffer);
    if (!more) {
      if (too_long) co_await close_after_unread_body(socket);
      co_return;
    }
  }
}

bool skipped_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

std::optional<unsigned short> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("invalid socket address");
  const std::string host(address.substr(0, colon));
  const auto port_text = address.substr(colon + 1);

  error_code literal_ec;
  const auto literal = asio::ip::make_address_v4(host, literal_ec);
  if (!literal_ec) {
    if (auto port = parse_port(port_text, false)) return listen_on(executor, tcp::endpoint(literal, *port));
  }

  const auto port = parse_port(port_text, true);
  if (!port) return fail("invalid port value");
  tcp::resolver resolver(executor);
  error_code ec;
  const auto found = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec.message());

  std::optional<Error> last;
  for (const auto& entry : found) {
    auto bound = listen_on(executor, entry.endpoint());
    if (bound) return bound;
    last = std::move(bound).error();
  }
  if (last) return fail(std::move(*last));
  return fail("could not resolve to any address");
}

Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router) {
  for (;;) {
    auto& worker = runtime::workers().next();
    auto [ec, socket] = co_await acceptor.async_accept(worker, use_tuple);
    if (ec) {
      if (skipped_accept_error(ec)) continue;
      log::error(log_target, "accept error: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(worker, serve_connection(std::move(socket), router), [](const std::exception_ptr& fault) {
      if (fault) runtime::report_fault("connection failed", fault);
    });
  }
}

}  // namespace corvane::http

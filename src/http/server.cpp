#include "http/server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "log.hpp"
#include "runtime/host.hpp"
#include "runtime/requester.hpp"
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
// A body left unread after its answer (a refused token, no route) is read and dropped when
// it is this small, so the connection can go on; a larger one closes it.
constexpr std::size_t droppable_rest = 16 * 1024;
// Body reads go in pieces of this size; between requests a larger buffer is given back.
constexpr std::size_t body_piece = 16 * 1024;
constexpr std::size_t kept_buffer = 4 * 1024;
// The kernel keeps at most about this much of a response unsent, so a write that waits on a
// slow client goes on each time the client has taken a few KiB. Unbounded, a full socket
// reports room only once a third of its buffer (MiBs on a fast link) has drained, and a
// client that reads steadily but slowly would look to the send limit as if it took nothing.
constexpr int unsent_bound = 16 * 1024;
// After its last reply a closing connection reads and drops what the client still sends for
// this long, counted from when the kernel took the reply's last byte. What the kernel then
// still has to deliver is at most the unsent bound and what is in flight, which a client
// reading at 1 MiB/s takes within a tenth of a second; and a client that pipelines, or sends
// its next request a moment after its last (0.3 s, say), has sent it by then. Closing once
// all that came is read ends the connection after the rest of the reply, not with a reset.
constexpr auto drain_time = std::chrono::seconds(2);
// What the drain reads at most: the rest of a body over the limit that a client sends whole
// before it reads its refusal, up to a few times the limit. A client sending more gets the
// reset, and costs no more reads.
constexpr std::size_t drain_bytes = 4 * max_body_size;

// "http://host:port/a?b" names the resource "/a?b": the host is ours whatever it says.
std::string origin_form(std::string_view target) {
  const auto scheme_end = target.find("://");
  if (target.starts_with('/') || scheme_end == std::string_view::npos) return std::string(target);
  const auto scheme = target.substr(0, scheme_end);
  if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::string(target);
  const auto rest = target.substr(scheme_end + 3);
  const auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '?') return "/" + std::string(rest.substr(path));
  return std::string(rest.substr(path));
}

// The last coding named by a transfer-encoding value ("" for a list of blanks only).
std::string_view final_coding(std::string_view value) {
  for (;;) {
    const auto comma = value.rfind(',');
    auto piece = value.substr(comma == std::string_view::npos ? 0 : comma + 1);
    const auto first = piece.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      piece.remove_prefix(first);
      return piece.substr(0, piece.find_last_not_of(" \t") + 1);
    }
    if (comma == std::string_view::npos) return {};
    value = value.substr(0, comma);
  }
}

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
    if (target.starts_with('/')) {
      request_.target.assign(target.data(), target.size());
    } else {
      request_.target = origin_form(target);
    }
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    // Only a body whose framing ends in chunked has a length we can tell; taking any other
    // as empty would run its bytes as the next request.
    if (field == bhttp::field::transfer_encoding) {
      ends_chunked_ = beast::iequals(final_coding(value), "chunked");
    }
    request_.headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override {
    if (ends_chunked_ == false) ec = bhttp::error::bad_transfer_encoding;
  }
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
  std::optional<bool> ends_chunked_;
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

// Watches the read side of a connection while its answer is made or streamed, with one wait
// armed for the watch's life. The client has gone when it closes or resets the connection, or
// sends more than a request head while it waits; `on_gone` then runs, and a write in progress
// is cancelled (as it is when the send limit passes and cancels the wait with the write).
// Bytes that arrive meanwhile are the client's next request and stay in `buffer`; a client
// that is slow to read is not gone. The state is shared with the pending wait, which may end
// after the watch.
class PeerWatch {
 public:
  PeerWatch(tcp::socket& socket, beast::flat_buffer& buffer, std::function<void()> on_gone)
      : state_(std::make_shared<State>(State{&socket, &buffer, std::move(on_gone)})) {
    arm(state_);
  }
  ~PeerWatch() {
    auto* socket = std::exchange(state_->socket, nullptr);
    error_code ignored;
    if (!state_->gone) socket->cancel(ignored);  // the wait, so the next request can be read
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  bool gone() const noexcept { return state_->gone; }

 private:
  struct State {
    tcp::socket* socket;  // null once the watch is over
    beast::flat_buffer* buffer;
    std::function<void()> on_gone;
    bool gone = false;
  };

  static void arm(const std::shared_ptr<State>& state) {
    state->socket->async_wait(tcp::socket::wait_read, [state](const error_code& ec) {
      if (state->socket == nullptr) return;
      if (!ec && read_available(*state)) return arm(state);
      state->gone = true;
      state->on_gone();
      error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  // False when the client closed, the connection failed or the client sent too much.
  static bool read_available(State& state) {
    error_code ec;
    const auto n = state.socket->read_some(state.buffer->prepare(512), ec);
    if (ec == asio::error::would_block) return true;
    if (ec) return false;
    state.buffer->commit(n);
    return state.buffer->size() <= header_limit;
  }

  std::shared_ptr<State> state_;
};

// Drops the first `n` bytes of `buffers`.
void consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto first = buffers.begin();
  for (; first != buffers.end() && n >= first->size(); ++first) n -= first->size();
  if (first != buffers.end()) *first += n;
  buffers.erase(buffers.begin(), first);
}

// Reads and drops what the client sends, until it ends its side or `dropped` passes the
// drain bound.
Task<void> discard_input(tcp::socket& socket, std::size_t& dropped) {
  std::array<char, 2048> sink{};
  while (dropped <= drain_bytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) co_return;
    dropped += n;
  }
}

// What arrived since the last read, without waiting (the socket does not block).
void discard_arrived(tcp::socket& socket, std::size_t& dropped) {
  std::array<char, 2048> sink{};
  error_code ec;
  while (!ec && dropped <= drain_bytes) dropped += socket.read_some(asio::buffer(sink), ec);
}

// Every close after an answer. Closing with client bytes unread resets the connection, and
// the reset throws away what the kernel still holds of the answer, which a slow client has
// not taken yet. So the sending side goes first (the client reads the rest and then the end),
// and what the client still sends is read and dropped, within the drain bounds, before the
// socket closes.
Task<void> close_gently(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::size_t dropped = 0;
  asio::steady_timer deadline(socket.get_executor(), drain_time);
  co_await (discard_input(socket, dropped) || deadline.async_wait(use_tuple));
  discard_arrived(socket, dropped);
}

std::string_view refusal(const error_code& ec) {
  if (ec == bhttp::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

// The time limit of a connection's reads and writes. One timer per connection, moved only
// when a limit comes closer than its expiry, so a client that keeps to the limits costs no
// timer operation per request or per write. A limit that passes cancels the socket's
// operations. The timer's state is shared with its pending wait, which may end after the
// connection.
class IoDeadline {
 public:
  using Clock = asio::steady_timer::clock_type;

  explicit IoDeadline(tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}
  ~IoDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  void arm(std::chrono::milliseconds limit) {
    auto& state = *state_;
    state.at = Clock::now() + limit;
    if (state.waiting && state.timer.expiry() <= state.at) return;
    state.timer.expires_at(state.at);  // an earlier wait ends as cancelled and is ignored
    wait(state_);
  }
  void disarm() { state_->at = Clock::time_point::max(); }

 private:
  struct State {
    explicit State(tcp::socket& s) : socket(&s), timer(s.get_executor()) {}
    tcp::socket* socket;
    asio::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();
    bool waiting = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->waiting = true;
    state->timer.async_wait([state](const error_code& ec) {
      if (ec == asio::error::operation_aborted) return;
      state->waiting = false;
      if (state->socket == nullptr || state->at == Clock::time_point::max()) return;
      if (Clock::now() < state->at) {
        state->timer.expires_at(state->at);
        return wait(state);
      }
      state->at = Clock::time_point::max();
      error_code ignored;
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// One client connection: requests in order, each head read and dispatched before its body.
class Connection {
 public:
  Connection(tcp::socket socket, const Router& router, const ServerLimits& limits)
      : socket_(std::move(socket)), deadline_(socket_), router_(router), limits_(limits) {
    request_.read_body = [this] { return read_body(); };
    request_.requester = &requester_;
    // Writes take what the socket has room for without a turn of the loop, and a streamed
    // body's watch reads what has arrived without waiting.
    error_code ignored;
    socket_.non_blocking(true, ignored);
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_bound, sizeof unsent_bound);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Task<void> run() {
    for (bool first = true;; first = false) {
      reset(request_);
      reader_.emplace(request_);
      too_long_ = false;
      continued_ = false;
      const bool head_read = co_await read_head(first);
      deadline_.disarm();
      if (!head_read) co_return co_await close_after_fault();
      if (too_long_) request_.body_error = Error(Errc::body_too_large, "length limit exceeded");

      Framing framing{reader_->version() >= 11 ? 11 : 10, !too_long_ && reader_->keep_alive(),
                      request_.method == "HEAD"};
      Response answer;
      try {
        answer = co_await router_.dispatch(request_);
      } catch (...) {
        runtime::report_fault("request handler failed", std::current_exception());
        co_return;
      }
      watch_.reset();
      // Nothing goes to a client that has gone.
      if (lost_ || requester_.gone()) co_return;

      // A body the answer did not need: a small rest is dropped, anything else ends the
      // connection after the answer.
      if (too_long_) framing.keep_alive = false;  // the rest of that body is never read
      const bool unread = !too_long_ && !reader_->is_done();
      const auto rest = unread ? reader_->content_length_remaining() : boost::none;
      const bool drop_rest = unread && rest && *rest <= droppable_rest && !expects_continue(request_);
      if (unread && !drop_rest) framing.keep_alive = false;

      const Sent sent = co_await write_response(answer, framing);
      // What the answer holds goes as soon as it is written or cut, before any wait below.
      answer = Response();
      if (sent == Sent::cut) co_return cut_off();
      if (sent == Sent::closing) co_return co_await close_gently(socket_);
      if (drop_rest) {
        const bool dropped = co_await read_body();
        if (!dropped) co_return;
      }
      if (buffer_.size() == 0 && buffer_.capacity() > kept_buffer) buffer_.shrink_to_fit();
    }
  }

 private:
  // Parses the next request head from what is buffered and what arrives. False when the
  // connection is to end (`malformed_` says whether it gets an answer first).
  Task<bool> read_head(bool first) {
    // A new connection must send its head within the head limit; a kept-alive one may
    // stay silent for the idle limit, and then has the head limit for the rest of it.
    bool started = first;
    deadline_.arm(first ? limits_.head : limits_.idle);
    for (;;) {
      if (buffer_.size() > 0) {
        if (!started) {
          deadline_.arm(limits_.head);
          started = true;
        }
        error_code ec;
        const auto used = reader_->put(buffer_.data(), ec);
        if (ec == bhttp::error::body_limit) {
          too_long_ = true;
          co_return true;
        }
        if (ec && ec != bhttp::error::need_more) {
          if (!opens_http2(buffer_)) malformed_ = ec;
          co_return false;
        }
        buffer_.consume(used);
        if (reader_->is_header_done()) co_return true;
        if (!ec && buffer_.size() > 0) continue;
      }
      if (!co_await fill(beast::read_size(buffer_, 4096))) co_return false;
    }
  }

  // While the answer is made, once its work asks. The request has been read whole, so what the
  // client sends now is its next request, or its end.
  void watch_client() {
    if (!watch_ && reader_->is_done()) watch_.emplace(socket_, buffer_, [this] { requester_.leave(); });
  }

  Task<bool> read_body() {
    const bool read = co_await read_rest_of_body();
    deadline_.disarm();
    co_return read;
  }

  // Reads the rest of the body under the body limit; answers a waiting client's
  // "Expect: 100-continue" first, now that the request is going to be served. A body too
  // long or not well-formed sets `body_error`; false when the client went away, the
  // connection failed or the body's time limit passed.
  Task<bool> read_rest_of_body() {
    if (too_long_ || reader_->is_done()) co_return true;
    if (expects_continue(request_) && !continued_) {
      continued_ = true;
      const bool sent = co_await write_text("HTTP/1.1 100 Continue\r\n\r\n");
      if (!sent) {
        lost_ = true;
        co_return false;
      }
    }
    deadline_.arm(limits_.body);
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        buffer_.consume(reader_->put(buffer_.data(), ec));
        if (ec == bhttp::error::body_limit) {
          too_long_ = true;
          request_.body.clear();
          request_.body_error = Error(Errc::body_too_large, "length limit exceeded");
          co_return true;
        }
        if (ec && ec != bhttp::error::need_more) {
          // Answered by the handler as a body it could not read; the reader stops short of
          // the body's end, so the connection closes after the answer.
          request_.body.clear();
          request_.body_error = Error(ec.message());
          co_return true;
        }
        if (reader_->is_done()) co_return true;
        if (!ec && buffer_.size() > 0) continue;
      }
      if (!co_await fill(body_piece)) co_return false;
    }
  }

  // One read into the buffer under the read deadline; false when the client went away, the
  // connection failed or the deadline passed.
  Task<bool> fill(std::size_t size) {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(size), use_tuple);
    if (ec) {
      lost_ = true;
      co_return false;
    }
    buffer_.commit(n);
    co_return true;
  }

  Task<void> close_after_fault() {
    if (!malformed_ || lost_) co_return;
    // Awaited apart from the condition: with the co_await in it, g++ 12 builds a frame
    // that resumes into a trap.
    const bool refused = co_await write_text(refusal(*malformed_));
    if (refused) co_await close_gently(socket_);
  }

  // How a response went out: whole, the connection going on or not, or cut short.
  enum class Sent : std::uint8_t { kept_alive, closing, cut };

  Task<Sent> write_response(const Response& response, Framing& framing) {
    const bool streamed = response.stream && !without_body(response.status);
    const bool chunked = streamed && framing.version >= 11;
    // A streamed body without chunks ends with the connection.
    if (streamed && !chunked && !framing.head) framing.keep_alive = false;
    out_.clear();
    write_head(out_, response, framing, chunked);
    const bool send_body = !framing.head && !streamed && !without_body(response.status);
    gather_.assign({asio::buffer(out_)});
    if (send_body) gather_.push_back(asio::buffer(response.body));
    const bool sent = co_await write_gathered(gather_);
    if (!sent) co_return Sent::cut;
    if (streamed && !framing.head) {
      const bool whole = co_await stream_body(*response.stream, chunked);
      if (!whole) co_return Sent::cut;
    }
    co_return framing.keep_alive ? Sent::kept_alive : Sent::closing;
  }

  // A response cut short ends its connection with a reset, not with the close that ends a
  // whole one: a body that ends with its connection (HTTP/1.0, a stream without chunks) would
  // look complete, and any client can tell a reset from an end.
  void cut_off() {
    error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

  // Sends the pieces of a streamed body, each batch the body gives in one gather write (and
  // one chunk), until the body ends; false when the client went away, the send limit passed
  // or the body failed. Only the writes count against the limit, never the wait for a piece.
  Task<bool> stream_body(StreamBody& body, bool chunked) {
    PeerWatch watch(socket_, buffer_, [&body] { body.stop(); });
    std::vector<StreamBody::Piece> pieces;
    std::array<char, 20> size_line{};
    for (;;) {
      pieces.clear();
      StreamBody::Next step = StreamBody::Next::cut;
      try {
        step = co_await body.next(pieces);
      } catch (...) {
        runtime::report_fault("streamed response failed", std::current_exception());
        co_return false;
      }
      if (watch.gone() || step == StreamBody::Next::cut) co_return false;
      if (step == StreamBody::Next::end) break;
      std::size_t size = 0;
      for (const auto& piece : pieces) size += piece->size();
      if (size == 0) continue;
      gather_.clear();
      if (chunked) {
        const auto end = fmt::format_to(size_line.data(), "{:x}\r\n", size);
        gather_.push_back(asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())));
      }
      for (const auto& piece : pieces) gather_.push_back(asio::buffer(*piece));
      if (chunked) gather_.push_back(asio::buffer("\r\n", 2));
      const bool sent = co_await write_gathered(gather_);
      if (!sent || watch.gone()) co_return false;
    }
    if (!chunked) co_return true;
    co_return co_await write_text("0\r\n\r\n");
  }

  Task<bool> write_text(std::string_view text) {
    gather_.assign({asio::buffer(text)});
    co_return co_await write_gathered(gather_);
  }

  // Every write of the connection. What the socket takes at once, mostly all of it, goes
  // without a turn of the loop or a timer operation; the rest waits for the client, which
  // must take some of it within the send limit each time. False when the connection failed
  // or the limit passed.
  Task<bool> write_gathered(std::vector<asio::const_buffer>& buffers) {
    error_code ec;
    while (!ec && !buffers.empty()) consume(buffers, socket_.write_some(buffers, ec));
    if (ec != asio::error::would_block) co_return !ec;
    for (;;) {
      deadline_.arm(limits_.send);
      auto [failed, n] = co_await socket_.async_write_some(buffers, use_tuple);
      consume(buffers, n);
      if (failed || buffers.empty()) {
        deadline_.disarm();
        co_return !failed;
      }
    }
  }

  tcp::socket socket_;
  IoDeadline deadline_;
  beast::flat_buffer buffer_;
  runtime::Requester requester_{[this] { watch_client(); }};
  std::optional<PeerWatch> watch_;
  Request request_;
  std::optional<RequestReader> reader_;
  std::string out_;
  std::vector<asio::const_buffer> gather_;
  const Router& router_;
  const ServerLimits& limits_;
  bool too_long_ = false;
  bool continued_ = false;
  bool lost_ = false;
  std::optional<error_code> malformed_;
};

using OpenCount = std::atomic<std::size_t>;

Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, ServerLimits limits,
                            std::shared_ptr<OpenCount> open) {
  struct Seat {
    std::shared_ptr<OpenCount> open;
    ~Seat() { open->fetch_sub(1, std::memory_order_relaxed); }
  } seat{std::move(open)};
  Connection connection(std::move(socket), *router, limits);
  co_await connection.run();
}

bool skipped_accept_error(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

std::optional<unsigned short> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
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

std::size_t connection_bound(std::size_t limit, std::size_t held) {
  const std::size_t room = limit > held ? limit - held : 0;
  const std::size_t reserve = std::max<std::size_t>(64, limit / 8);
  return room > 2 * reserve ? room - reserve : room / 2;
}

Result<std::size_t> connection_bound() {
  const std::size_t limit = runtime::descriptor_limit();
  const std::size_t held = runtime::open_descriptors();
  const std::size_t bound = connection_bound(limit, held);
  if (bound == 0) {
    return fail(
        fmt::format("the descriptor limit of {} leaves no room for connections beside the {} "
                    "descriptors the process holds",
                    limit, held));
  }
  return bound;
}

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

Task<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router, ServerLimits limits) {
  std::size_t bound = limits.connections;
  if (bound == 0) {
    const auto room = connection_bound();
    bound = room ? *room : 1;
  }
  auto open = std::make_shared<OpenCount>(0);
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // At the bound, new clients wait in the listen queue until a connection ends.
    if (open->load(std::memory_order_relaxed) >= bound) {
      pause.expires_after(std::chrono::milliseconds(25));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    auto strand = runtime::workers().strand();
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec) {
      if (skipped_accept_error(ec)) continue;
      // Out of descriptors, every attempt fails until some close: a line each second tells
      // the operator that it still lasts.
      log::error(log_target, "accept error: {}", ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    open->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(strand, serve_connection(std::move(socket), router, limits, open),
                   [](const std::exception_ptr& fault) {
                     if (fault) runtime::report_fault("connection failed", fault);
                   });
  }
}

}  // namespace corvane::http

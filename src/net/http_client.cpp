#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <openssl/x509.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "runtime/workers.hpp"
#include "text/text.hpp"

namespace corvane::net {
namespace {

// curl hands over each header line with its CRLF.
constexpr std::string_view header_blanks = " \t\r\n";

using Strand = asio::strand<asio::any_io_executor>;

// co_spawn wants a default-constructible result, which Result is not.
template <typename T>
Task<std::optional<T>> as_optional(Task<T> work) {
  co_return co_await std::move(work);
}

// Runs `work` on the strand and resumes the caller on its own executor. The work is a
// coroutine called with plain arguments: g++ 12 mishandles closures with captures that
// are built in a coroutine frame and passed on by value.
template <typename T>
Task<T> on_strand(Strand strand, Task<T> work) {
  auto result = co_await asio::co_spawn(strand, as_optional(std::move(work)), asio::use_awaitable);
  // The caller is resumed from within the strand's turn: it goes on in a turn of its own, so
  // that whatever it does next (a long reply's build, say) never holds up the strand.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return std::move(*result);
}

// Above this much unread body a streamed transfer pauses until the reader catches up.
constexpr std::size_t STREAM_HIGH_WATER = 256 * 1024;

// The most room a body is given up front from its head alone, when its client sets no limit.
constexpr std::size_t ROOM_WITHOUT_LIMIT = 64 * 1024 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("curl_global_init failed");
  });
}

// Every method but these sends its body with its length, also when empty.
bool carries_body(const Request& request) {
  return request.method != "GET" && request.method != "HEAD" && request.method != "DELETE";
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool valid_field(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

struct Socket {
  explicit Socket(const Strand& strand, bool opened_by_us) : descriptor(strand), owned(opened_by_us) {}
  asio::posix::stream_descriptor descriptor;
  bool owned;  // opened through our open-socket callback, closed through the close one
  bool closed = false;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool waiting_in = false;
  bool waiting_out = false;

  void forget() {
    closed = true;
    boost::system::error_code ignored;
    if (descriptor.is_open()) {
      descriptor.cancel(ignored);
      (void)descriptor.release();
    }
  }
};

}  // namespace

// One request in flight. Touched only on its client's strand.
class Exchange {
 public:
  using Clock = asio::steady_timer::clock_type;

  // Our request on its way out, as the kernel shows it: the bytes of the body that curl has
  // handed over, and the bytes the peer's host has not acknowledged yet.
  struct Outgoing {
    curl_off_t handed = 0;
    int unacknowledged = 0;
    bool operator==(const Outgoing&) const = default;
  };

  Exchange(const Strand& strand, Request req, bool stream)
      : request(std::move(req)), streaming(stream), wakeup(strand), silence(strand) {}
  ~Exchange() {
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  Request request;  // owns the URL, the fields and the body while curl sends them
  bool streaming;
  bool follows_redirects = false;
  std::size_t max_body = 0;

  long status = 0;
  Headers headers;
  std::optional<std::uint64_t> length;  // as the head announced it
  std::string pending;                  // body bytes received and not yet taken
  std::size_t received = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;  // the one curl watches for this transfer
  Outgoing outgoing;
  bool head_done = false;
  bool paused = false;
  bool done = false;
  bool too_large = false;
  CURLcode code = CURLE_OK;
  char error_buffer[CURL_ERROR_SIZE] = {};
  asio::steady_timer wakeup;  // cancelled to wake the one coroutine waiting on this exchange

  std::chrono::milliseconds silence_limit{0};
  std::chrono::milliseconds total_limit{0};
  asio::steady_timer silence;  // its wait ends the transfer once a limit has passed
  bool watching = false;       // a wait on `silence` is pending
  bool silent = false;
  bool timed_out = false;
  Clock::time_point last_moved = Clock::now();
  // The time counted against the total: only while the exchange waits on its peer. What was
  // counted before `counting_since`, which is none while it waits for its reader.
  Clock::duration counted{};
  std::optional<Clock::time_point> counting_since = Clock::now();

  bool body_wanted = false;     // a reader has asked for the body; until then it holds at its head
  bool reader_waiting = false;  // a reader waits in `next` for a piece

  void notify() { wakeup.cancel(); }
  void moved() { last_moved = Clock::now(); }
  bool watched() const { return silence_limit.count() > 0 || total_limit.count() > 0; }

  // A streamed body waits for its reader, not for the peer, until the reader first asks for it
  // and whenever it is at its high-water mark. A reader that waits with nothing to take waits
  // for the peer, whatever the pause state says, so no slip in pausing can make the transfer
  // wait for ever.
  bool awaiting_peer() const {
    if (reader_waiting && pending.empty()) return true;
    return !paused && !held() && !(streaming && pending.size() >= STREAM_HIGH_WATER);
  }
  bool held() const { return streaming && head_done && !body_wanted; }

  // Starts or stops the clock of the total as `awaiting_peer` says; true when it has just
  // started.
  bool recount() {
    const bool counting = awaiting_peer();
    if (counting == counting_since.has_value()) return false;
    const Clock::time_point now = Clock::now();
    if (counting) {
      counting_since = now;
      return true;
    }
    counted += now - *counting_since;
    counting_since.reset();
    return false;
  }

  Clock::duration total_used(Clock::time_point now) const {
    return counted + (counting_since ? now - *counting_since : Clock::duration{});
  }

  // Our body may still be on its way, as last seen: not all handed over or not all
  // acknowledged, and no reply begun.
  bool sending() const {
    return carries_body(request) && !head_done &&
           (outgoing.handed < static_cast<curl_off_t>(request.body.size()) || outgoing.unacknowledged > 0);
  }

  // Our body moves once the peer's host acknowledges it, not when curl hands it over: the
  // kernel takes megabytes at once, which on a slow link take longer to leave than any
  // silence limit. Looked at only when a watch ends, so a transfer pays nothing per piece.
  bool body_moved() {
    Outgoing now;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &now.handed);
    if (socket == CURL_SOCKET_BAD || ::ioctl(socket, SIOCOUTQ, &now.unacknowledged) != 0)
      now.unacknowledged = 0;
    if (now == outgoing) return false;
    outgoing = now;
    return true;
  }

  // The first of the limits to pass if nothing moves. While our body may be on its way, the
  // kernel is asked four times a silence limit, so a peer that stops taking it fails within a
  // quarter of a limit past it.
  Clock::time_point next_look() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point look = Clock::time_point::max();
    if (total_limit.count() > 0) look = now + (total_limit - total_used(now));
    if (silence_limit.count() == 0) return look;
    look = std::min(look, last_moved + silence_limit);
    return sending() ? std::min(look, now + silence_limit / 4) : look;
  }

  Task<void> wait() {
    wakeup.expires_at(asio::steady_timer::time_point::max());
    co_await wakeup.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Whether the head that has just ended is the last reply's: curl reads on past an interim
  // reply, and past a redirect that it follows, whose body it drops.
  bool last_head() const {
    long reply_status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply_status);
    if (reply_status < 200) return false;
    const bool redirect =
        reply_status >= 300 && reply_status < 400 && !headers.first("location").value_or("").empty();
    return !(redirect && follows_redirects);
  }

  void read_head() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t announced = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0) length = static_cast<std::uint64_t>(announced);
    head_done = true;
  }

  // At the blank line that ends the last reply's head, so that a streamed reply is given at
  // once, whatever its body does next; failing that, at the first piece of the body.
  void head_complete() {
    read_head();
    if (!streaming) reserve_rest(pending);
    recount();
    notify();
  }

  // Sizes `body` once for what is still to come, as the head announced it. A head may lie,
  // so the room never passes the limit, or ROOM_WITHOUT_LIMIT for a client without one;
  // beyond that a body grows as it comes.
  void reserve_rest(std::string& body) const {
    if (!length) return;
    const std::uint64_t whole =
        std::min<std::uint64_t>(*length, max_body != 0 ? max_body : ROOM_WITHOUT_LIMIT);
    const std::size_t taken = received - pending.size();
    if (whole > taken) body.reserve(static_cast<std::size_t>(whole - taken));
  }

  Status outcome() const {
    if (too_large) return body_too_large(max_body);
    if (timed_out) {
      return fail(fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                              total_limit.count(), received));
    }
    if (silent) {
      return fail(fmt::format("Peer silent for {} milliseconds with {} bytes received", silence_limit.count(),
                              received));
    }
    if (code == CURLE_OK) return {};
    if (error_buffer[0] != '\0') return fail(std::string(error_buffer));
    return fail(std::string(curl_easy_strerror(code)));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->moved();
    std::string_view line(data, size * count);
    if (line == "\r\n" || line == "\n") {
      if (!self->head_done && self->last_head()) self->head_complete();
    } else if (line.starts_with("HTTP/")) {
      self->headers = Headers();  // a new reply head: an interim or redirect one came before
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.add(std::string(text::trim(line.substr(0, colon), header_blanks)),
                        std::string(text::trim(line.substr(colon + 1), header_blanks)));
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->moved();
    std::size_t length = size * count;
    if (!self->head_done) self->head_complete();
    if (self->held() || (self->streaming && self->pending.size() >= STREAM_HIGH_WATER)) {
      self->paused = true;
      self->recount();
      self->notify();
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->max_body != 0 && self->received + length > self->max_body) {
      self->too_large = true;
      return 0;  // curl ends the transfer with a write error
    }
    self->pending.append(data, length);
    self->received += length;
    self->recount();
    self->notify();
    return length;
  }
};

// The multi handle and the Asio objects that drive it. Every curl call happens on
// `strand`, so the handle is never used from two threads at once.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(asio::any_io_executor executor, Limits request_limits)
      : strand(asio::make_strand(runtime::loop_executor(executor))), limits(request_limits), timer_(strand) {
    global_init();
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~ClientCore() {
    closing_ = true;
    for (auto& [easy, exchange] : active_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      exchange->easy = nullptr;
      exchange->done = true;
    }
    curl_multi_cleanup(multi_);  // closes the pooled connections through on_close
    for (auto& [fd, socket] : sockets_) socket->forget();
  }

  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  Strand strand;
  Limits limits;

  Result<std::shared_ptr<Exchange>> start(Request request, bool streaming) {
    for (const auto& [name, value] : request.headers) {
      if (!valid_field(name, value)) return fail(fmt::format("invalid header field {:?}", name));
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail("could not create a curl transfer");
    auto exchange = std::make_shared<Exchange>(strand, std::move(request), streaming);
    exchange->easy = easy;
    exchange->max_body = limits.max_body;
    exchange->follows_redirects = limits.max_redirects > 0;
    exchange->silence_limit = limits.silence_timeout;
    exchange->total_limit = exchange->request.total_timeout.value_or(limits.total_timeout);
    if (CURLcode code = configure(*exchange); code != CURLE_OK) {
      curl_easy_cleanup(easy);
      exchange->easy = nullptr;
      return fail(std::string(curl_easy_strerror(code)));
    }
    if (CURLMcode code = curl_multi_add_handle(multi_, easy); code != CURLM_OK) {
      curl_easy_cleanup(easy);
      exchange->easy = nullptr;
      return fail(std::string(curl_multi_strerror(code)));
    }
    active_.emplace(easy, exchange);
    if (exchange->watched()) watch(exchange);
    return exchange;
  }

  // The coroutines that run on the strand.
  static Task<Result<Response>> send_whole(std::shared_ptr<ClientCore> core, Request request);
  static Task<Result<StreamedResponse>> send_streamed(std::shared_ptr<ClientCore> core, Request request);
  static Task<Result<std::optional<std::string>>> next_piece(std::shared_ptr<BodyStream::Reader> reader);
  static Task<Result<std::string>> read_rest(std::shared_ptr<BodyStream::Reader> reader);

  void resume(Exchange& exchange) {
    if (exchange.easy != nullptr) curl_easy_pause(exchange.easy, CURLPAUSE_CONT);
  }

  // The reader has taken what was pending, or waits with nothing to take: a paused transfer
  // goes on.
  void let_go(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->paused) {
      exchange->paused = false;
      resume(*exchange);
    }
    settle(exchange);
  }

  // After the reader changed what the exchange waits for. Once it waits on its peer again,
  // the peer's silence counts from now, and the watch, which lapses while the exchange waits
  // for its reader, starts again.
  void settle(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->easy == nullptr) return;
    if (exchange->recount()) exchange->moved();
    if (exchange->watched() && exchange->counting_since && !exchange->watching) watch(exchange);
  }

  void abandon(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->easy == nullptr) return;
    active_.erase(exchange->easy);
    curl_multi_remove_handle(multi_, exchange->easy);
    curl_easy_cleanup(exchange->easy);
    exchange->easy = nullptr;
    exchange->done = true;
    exchange->silence.cancel();
  }

 private:
  CURLcode configure(Exchange& exchange) {
    CURL* easy = exchange.easy;
    const Request& request = exchange.request;
    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_ERRORBUFFER, exchange.error_buffer);
    set(CURLOPT_PRIVATE, static_cast<void*>(&exchange));
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    set(CURLOPT_OPENSOCKETFUNCTION, &ClientCore::on_open);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::on_close);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    if (limits.max_redirects > 0) {
      set(CURLOPT_FOLLOWLOCATION, 1L);
      set(CURLOPT_MAXREDIRS, limits.max_redirects);
    }

    const bool has_body = carries_body(request);
    if (request.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (has_body) {
      set(CURLOPT_POSTFIELDS, request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      has_content_type = has_content_type || curl_strequal(name.c_str(), "content-type");
      // curl drops a field written "name:"; "name;" sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      exchange.header_list = curl_slist_append(exchange.header_list, line.c_str());
    }
    if (has_body) {
      // No form content type of curl's own, and no wait for "100 Continue".
      if (!has_content_type) exchange.header_list = curl_slist_append(exchange.header_list, "Content-Type:");
      exchange.header_list = curl_slist_append(exchange.header_list, "Expect:");
    }
    if (exchange.header_list != nullptr) set(CURLOPT_HTTPHEADER, exchange.header_list);
    return code;
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    harvest();
  }

  void harvest() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active_.find(message->easy_handle);
      if (found == active_.end()) continue;
      std::shared_ptr<Exchange> exchange = std::move(found->second);
      active_.erase(found);
      CURLcode code = message->data.result;
      if (!exchange->head_done) exchange->read_head();
      curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &exchange->status);
      curl_multi_remove_handle(multi_, exchange->easy);
      curl_easy_cleanup(exchange->easy);
      exchange->easy = nullptr;
      exchange->code = code;
      exchange->done = true;
      exchange->silence.cancel();
      exchange->notify();
    }
  }

  // The silence and total limits: one wait per exchange, moved on only when it ends, so a
  // transfer that keeps moving costs no timer operation per piece.
  void watch(const std::shared_ptr<Exchange>& exchange) {
    exchange->watching = true;
    exchange->silence.expires_at(exchange->next_look());
    exchange->silence.async_wait(
        [weak_core = weak_from_this(), weak = std::weak_ptr<Exchange>(exchange)](boost::system::error_code) {
          auto core = weak_core.lock();
          auto watched = weak.lock();
          if (!core || !watched) return;
          watched->watching = false;
          core->check_limits(watched);
        });
  }

  // While the exchange waits for its reader the watch lapses, and neither limit counts; the
  // reader starts it again (`settle`).
  void check_limits(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->easy == nullptr) return;
    exchange->recount();
    if (!exchange->awaiting_peer()) return;
    const Exchange::Clock::time_point now = Exchange::Clock::now();
    if (exchange->total_limit.count() > 0 && exchange->total_used(now) >= exchange->total_limit) {
      exchange->timed_out = true;
    } else if (exchange->silence_limit.count() > 0) {
      if (exchange->sending() && exchange->body_moved()) exchange->moved();
      exchange->silent = now >= exchange->last_moved + exchange->silence_limit;
    }
    if (!exchange->timed_out && !exchange->silent) return watch(exchange);
    abandon(exchange);
    exchange->notify();
  }

  void arm(const std::shared_ptr<Socket>& socket) {
    if (socket->closed) return;
    if ((socket->wanted & CURL_POLL_IN) != 0 && !socket->waiting_in) {
      socket->waiting_in = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                    [weak = weak_from_this(), socket](boost::system::error_code ec) {
                                      socket->waiting_in = false;
                                      if (auto self = weak.lock()) self->ready(socket, CURL_POLL_IN, ec);
                                    });
    }
    if ((socket->wanted & CURL_POLL_OUT) != 0 && !socket->waiting_out) {
      socket->waiting_out = true;
      socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                    [weak = weak_from_this(), socket](boost::system::error_code ec) {
                                      socket->waiting_out = false;
                                      if (auto self = weak.lock()) self->ready(socket, CURL_POLL_OUT, ec);
                                    });
    }
  }

  void ready(const std::shared_ptr<Socket>& socket, int direction, boost::system::error_code ec) {
    if (socket->closed) return;
    if (ec != asio::error::operation_aborted && (socket->wanted & direction) != 0) {
      int events = ec ? CURL_CSELECT_ERR : (direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      act(socket->descriptor.native_handle(), events);
    }
    arm(socket);
  }

  std::shared_ptr<Socket> adopt(curl_socket_t fd, bool owned) {
    if (auto stale = sockets_.find(fd); stale != sockets_.end()) {
      // curl closed a socket of its own before telling us; the number is in use again.
      stale->second->forget();
      sockets_.erase(stale);
    }
    auto socket = std::make_shared<Socket>(strand, owned);
    boost::system::error_code ec;
    socket->descriptor.assign(fd, ec);
    if (ec) return nullptr;
    sockets_.emplace(fd, socket);
    return socket;
  }

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<ClientCore*>(user);
    if (self->closing_) return 0;
    note_socket(easy, fd, what);
    auto found = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != self->sockets_.end()) {
        found->second->wanted = 0;
        if (!found->second->owned) {
          found->second->forget();
          self->sockets_.erase(found);
        }
      }
      return 0;
    }
    std::shared_ptr<Socket> socket = found != self->sockets_.end() ? found->second : self->adopt(fd, false);
    if (!socket) return -1;
    socket->wanted = what;
    self->arm(socket);
    return 0;
  }

  // curl names a transfer's socket (CURLINFO_ACTIVESOCKET) only once the transfer is over;
  // the kernel is asked about our body on it while it goes.
  static void note_socket(CURL* easy, curl_socket_t fd, int what) {
    void* exchange = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &exchange) != CURLE_OK || exchange == nullptr) return;
    static_cast<Exchange*>(exchange)->socket = what == CURL_POLL_REMOVE ? CURL_SOCKET_BAD : fd;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<ClientCore*>(user);
    if (self->closing_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto core = weak.lock()) core->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<ClientCore*>(user);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (!self->adopt(fd, true)) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto* self = static_cast<ClientCore*>(user);
    if (auto found = self->sockets_.find(fd); found != self->sockets_.end()) {
      found->second->forget();
      self->sockets_.erase(found);
    }
    return ::close(fd);
  }

  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active_;
  bool closing_ = false;
};

struct BodyStream::Reader {
  Reader(std::shared_ptr<ClientCore> c, std::shared_ptr<Exchange> e)
      : core(std::move(c)), exchange(std::move(e)), length(exchange->length) {}
  ~Reader() {
    asio::post(core->strand, [core = core, exchange = exchange] { core->abandon(exchange); });
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::shared_ptr<ClientCore> core;
  std::shared_ptr<Exchange> exchange;
  const std::optional<std::uint64_t> length;  // a copy readable off the strand
};

Task<Result<std::optional<std::string>>> ClientCore::next_piece(std::shared_ptr<BodyStream::Reader> reader) {
  Exchange& exchange = *reader->exchange;
  exchange.body_wanted = true;
  if (exchange.pending.empty() && !exchange.done) {
    struct Waiting {
      Exchange& exchange;
      ~Waiting() { exchange.reader_waiting = false; }
    } waiting{exchange};
    exchange.reader_waiting = true;
    reader->core->let_go(reader->exchange);  // held at its head until now, or running
    while (exchange.pending.empty() && !exchange.done) co_await exchange.wait();
  }
  if (!exchange.pending.empty()) {
    std::string chunk = std::move(exchange.pending);
    exchange.pending.clear();
    reader->core->let_go(reader->exchange);
    co_return std::optional<std::string>(std::move(chunk));
  }
  if (Status status = exchange.outcome(); !status) co_return std::move(status).failure();
  co_return std::optional<std::string>();
}

// On the strand, so the pieces are taken without a hop each and the room still to come is
// known.
Task<Result<std::string>> ClientCore::read_rest(std::shared_ptr<BodyStream::Reader> reader) {
  std::string body;
  reader->exchange->reserve_rest(body);
  while (true) {
    auto piece = co_await next_piece(reader);
    if (!piece) co_return std::move(piece).failure();
    if (!*piece) co_return std::move(body);
    body += **piece;
  }
}

Task<Result<Response>> ClientCore::send_whole(std::shared_ptr<ClientCore> core, Request request) {
  auto started = core->start(std::move(request), false);
  if (!started) co_return std::move(started).failure();
  std::shared_ptr<Exchange> exchange = std::move(*started);
  while (!exchange->done) co_await exchange->wait();
  if (Status status = exchange->outcome(); !status) co_return std::move(status).failure();
  co_return Response{exchange->status, std::move(exchange->headers), std::move(exchange->pending)};
}

Task<Result<StreamedResponse>> ClientCore::send_streamed(std::shared_ptr<ClientCore> core, Request request) {
  auto started = core->start(std::move(request), true);
  if (!started) co_return std::move(started).failure();
  std::shared_ptr<Exchange> exchange = std::move(*started);
  while (!exchange->head_done && !exchange->done) co_await exchange->wait();
  if (exchange->done) {
    if (Status status = exchange->outcome(); !status) co_return std::move(status).failure();
  }
  long status = exchange->status;
  Headers headers = exchange->headers;
  BodyStream body(std::make_shared<BodyStream::Reader>(core, std::move(exchange)));
  co_return StreamedResponse{status, std::move(headers), std::move(body)};
}

Task<Result<std::optional<std::string>>> BodyStream::next() const {
  return on_strand(reader_->core->strand, ClientCore::next_piece(reader_));
}

Task<Result<std::string>> BodyStream::read_all() const {
  return on_strand(reader_->core->strand, ClientCore::read_rest(reader_));
}

std::optional<std::uint64_t> BodyStream::length() const {
  return reader_->length;
}

Client::Client(asio::any_io_executor executor, Limits limits)
    : core_(std::make_shared<ClientCore>(std::move(executor), limits)) {}

Task<Result<Response>> Client::send(Request request) const {
  return on_strand(core_->strand, ClientCore::send_whole(core_, std::move(request)));
}

Task<Result<StreamedResponse>> Client::open(Request request) const {
  return on_strand(core_->strand, ClientCore::send_streamed(core_, std::move(request)));
}

Failure body_too_large(std::size_t max_body) {
  return fail(fmt::format("response body exceeds {} bytes", max_body));
}

Limits download_limits() {
  Limits limits;
  limits.connect_timeout = std::chrono::seconds(10);
  limits.silence_timeout = std::chrono::seconds(30);
  limits.total_timeout = std::chrono::seconds(60);
  limits.max_body = 16 * 1024 * 1024;
  limits.max_redirects = 10;
  return limits;
}

Task<Result<StreamedResponse>> open_download(std::string url, Limits limits) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Client client(executor, limits);
  Request request;
  request.url = std::move(url);
  co_return co_await client.open(std::move(request));
}

Status check_system_certificates() {
  global_init();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail("could not create a curl transfer");
  char* file = nullptr;
  char* directory = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(easy, CURLINFO_CAPATH, &directory);
  std::string file_path = file != nullptr ? file : "";
  std::string directory_path = directory != nullptr ? directory : "";
  curl_easy_cleanup(easy);

  if (!file_path.empty()) {
    X509_STORE* store = X509_STORE_new();
    bool loaded = store != nullptr && X509_STORE_load_file(store, file_path.c_str()) == 1 &&
                  sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0;
    X509_STORE_free(store);
    if (loaded) return {};
  }
  std::error_code ec;
  if (!directory_path.empty() && std::filesystem::is_directory(directory_path, ec) &&
      !std::filesystem::is_empty(directory_path, ec)) {
    return {};
  }
  return fail(fmt::format("no certificate authority of the system could be loaded (looked in {:?} and {:?})",
                          file_path, directory_path));
}

}  // namespace corvane::net

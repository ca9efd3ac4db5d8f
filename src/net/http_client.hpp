#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/headers.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

// Outbound HTTP over libcurl's multi interface, driven by the Asio loop: curl's socket and
// timer callbacks become waits on Asio descriptors and timers, so no thread of our own
// runs. Connections are pooled per client and kept alive; TLS checks the peer against
// the system's certificate authorities. Only http and https URLs are fetched.
namespace corvane::net {

struct Limits {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Longest time with no byte moving either way, counted from the start of the request:
  // every piece of the reply, and every piece of our body that the peer's host takes, start
  // it again. A peer that never answers, or stops in the middle, fails within it (within a
  // quarter more while our body goes out: the kernel is asked about it four times a limit); a
  // transfer that keeps moving is never cut, whichever way its bytes go, so a large body on a
  // slow link waits on the link. Time a streamed body waits for its reader does not count.
  // Zero: none.
  std::chrono::milliseconds silence_timeout{0};
  // The whole exchange, but for the time a streamed body waits for its reader, as above: a
  // transfer is bounded by what its peer does, not by what its reader waits for. Zero: none.
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_body = 0;  // bytes of the reply body; zero: none
  long max_redirects = 0;    // redirects followed; zero: none
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // an empty value is sent as an empty field
  // Sent with its length for every method but GET, HEAD and DELETE (also when empty).
  std::string body;
  // The whole exchange of this request, in place of the client's `total_timeout`.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
};

class Exchange;
class ClientCore;

// The body of a reply as it arrives. Reading it paces the transfer: it holds at the reply's
// head until the first read, taking none of the body, and pauses while the unread part is
// large; neither the peer's silence nor the total limit counts meanwhile. Copies share one
// body; dropping the last copy abandons the transfer.
class BodyStream {
 public:
  // The next piece of the body, or nullopt after its end.
  Task<Result<std::optional<std::string>>> next() const;
  // Everything not read yet, in a buffer sized once to the length the head announced, so a
  // body of known length is never copied as it grows. A head may lie: the room is never more
  // than the client's `max_body`, or 64 MiB for a client without one.
  Task<Result<std::string>> read_all() const;
  // The length the reply's head announced (Content-Length), known before the first piece;
  // none for a chunked reply, or one that runs to the connection's end.
  std::optional<std::uint64_t> length() const;

 private:
  friend class ClientCore;
  struct Reader;
  explicit BodyStream(std::shared_ptr<Reader> reader) : reader_(std::move(reader)) {}
  std::shared_ptr<Reader> reader_;
};

struct StreamedResponse {
  long status = 0;
  Headers headers;
  BodyStream body;
};

// A cheap handle; copies share the connection pool. Requests may run from any thread, and
// a request's task holds what it needs, so the handle may go before the task ends.
class Client {
 public:
  explicit Client(asio::any_io_executor executor, Limits limits = {});

  // Sends the request and reads the whole reply, into a buffer sized as `read_all` sizes
  // it. Any status is a reply; transport failures and a body over the limit are errors.
  Task<Result<Response>> send(Request request) const;
  // Sends the request and returns once the reply's head has arrived.
  Task<Result<StreamedResponse>> open(Request request) const;

 private:
  std::shared_ptr<ClientCore> core_;
};

// The failure of a reply body longer than `max_body` bytes, found as it arrives or from the
// length its head announces.
Failure body_too_large(std::size_t max_body);

// Limits of the one-off photo download: 10 s to connect, 30 s of silence, 60 s in all, a
// body of at most 16 MiB, up to 10 redirects. The address is anyone's: a host that drips a
// byte now and then is never silent and would otherwise hold its request for ever, so the
// whole is bounded too; 60 s lets the largest photo through a link of about 300 KB/s.
Limits download_limits();

// A plain GET by a client made for this one download, returning once the reply's head has
// arrived, its body unread. The body stream keeps the download's client alive; dropping it
// abandons the transfer.
Task<Result<StreamedResponse>> open_download(std::string url, Limits limits = download_limits());

// Fails when no certificate authority of the system can be loaded.
Status check_system_certificates();

}  // namespace corvane::net

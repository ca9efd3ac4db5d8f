#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTP/1.1 client over loopback for the tests: raw bytes out, responses
// in, chunked bodies readable piece by piece (for event streams). Every read is bounded by
// a timeout; failures to connect or send throw.
namespace corvane::testing {

using namespace std::chrono_literals;

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, names as sent
  std::string body;

  // The first value of a header (names compared without case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> header_values(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  // Connects to 127.0.0.1:`port`, retrying until `timeout` (the server may still be starting).
  explicit HttpClient(unsigned short port, std::chrono::milliseconds timeout = 10s);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  void send(std::string_view bytes);
  // Writes one request: the request line, "host", `headers`, and content-length with the
  // body when there is one.
  void send_request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                    std::optional<std::string_view> body = std::nullopt);

  // Reads one whole response; a HEAD response has no body. nullopt on timeout or when the
  // connection closed first.
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = 10s, bool head = false);
  // send_request and read_response.
  std::optional<HttpResponse> request(std::string_view method, std::string_view target,
                                      const HeaderList& headers = {},
                                      std::optional<std::string_view> body = std::nullopt,
                                      std::chrono::milliseconds timeout = 10s);

  // For a streamed body: the status and headers only; then read_chunk for each piece.
  std::optional<HttpResponse> read_head(std::chrono::milliseconds timeout = 10s);
  // The next chunk of a chunked body; "" for the last (zero) chunk; nullopt on timeout or close.
  std::optional<std::string> read_chunk(std::chrono::milliseconds timeout = 10s);

  // True when the server closes the connection within `timeout` (any bytes still
  // unread are dropped).
  bool closed_by_peer(std::chrono::milliseconds timeout = 10s);
  // Whether anything from the server (a byte, or the end) has come and not been read yet.
  bool received_any() const;
  void close();

 private:
  // Reads more bytes into `pending_`; false on timeout or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  std::optional<std::string> read_exact(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace corvane::testing

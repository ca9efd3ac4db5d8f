/*
 * Speaks HTTP/1.1 over one blocking loopback socket and lets a test take a response whole or part
 * by part. Everything received goes through fill, which waits up to a deadline and appends to
 * pending_; read_line and read_exact take bytes off its front, and the larger reads build on these
 * two. Bytes that come early thus stay for the next call, so a head must be read before its
 * chunks. A timeout or an early end gives nullopt, while a malformed head throws.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Header names and the chunked coding are compared this way, since HTTP ignores their case. Texts
// of different length are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// Held at zero once the deadline has passed, because poll takes a negative time as no limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

}  // namespace

// Gives the first of several headers of one name; header_values gives them all in the order
// received.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) values.push_back(v);
  }
  return values;
}

// Tries again every 20 ms until the deadline, so a test may connect while its server is still
// starting. Even a timeout of zero makes one attempt.
HttpClient::HttpClient(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // A new socket for each attempt, as the state of one whose connect failed is unspecified.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return;
    ::close(fd_);
    fd_ = -1;
    if (Clock::now() >= deadline)
      throw std::runtime_error("could not connect to port " + std::to_string(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

HttpClient::~HttpClient() {
  close();
}

// The source is left with -1, so its destructor does not close the socket that moved here.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), eof_(other.eof_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // Without this test a self-assignment would close the socket it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    eof_ = other.eof_;
  }
  return *this;
}

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second close does nothing, and fill refuses to read.
  fd_ = -1;
}

void HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The system may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a signal that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpClient::send_request(std::string_view method, std::string_view target, const HeaderList& headers,
                              std::optional<std::string_view> body) {
  std::string head;
  head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n");
  for (const auto& [name, value] : headers) head.append(name).append(": ").append(value).append("\r\n");
  // An empty body that is given sends "content-length: 0"; nullopt sends no such header.
  if (body) head.append("content-length: ").append(std::to_string(body->size())).append("\r\n");
  head.append("\r\n");
  send(head);
  if (body) send(*body);
}

// Waits for at most one piece of data. False means timeout, end or error, and callers look at eof_
// to tell a timeout from the rest.
bool HttpClient::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    // An interrupted poll starts again with the time that is left, not with the full timeout.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    break;
  }
  char chunk[16 * 1024];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero is the peer's orderly end and a negative count an error such as a reset; both finish the
  // connection for reading.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> HttpClient::read_line(Clock::time_point deadline) {
  for (;;) {
    if (const auto end = pending_.find("\r\n"); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      return line;
    }
    // Half a line stays in pending_ on a timeout, so a later call can still complete it.
    if (!fill(deadline)) return std::nullopt;
  }
}

std::optional<std::string> HttpClient::read_exact(std::size_t n, Clock::time_point deadline) {
  while (pending_.size() < n) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string bytes = pending_.substr(0, n);
  pending_.erase(0, n);
  return bytes;
}

std::optional<HttpResponse> HttpClient::read_head(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto status_line = read_line(deadline);
  if (!status_line) return std::nullopt;
  HttpResponse response;
  // "HTTP/1.1 200 OK"
  const auto first_blank = status_line->find(' ');
  if (first_blank == std::string::npos) throw std::runtime_error("bad status line: " + *status_line);
  // The blank is at 8, so the three characters from 9 on are "200".
  response.status = static_cast<unsigned>(std::stoul(status_line->substr(first_blank + 1, 3)));
  for (;;) {
    auto line = read_line(deadline);
    if (!line) return std::nullopt;
    if (line->empty()) return response;
    const auto colon = line->find(':');
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + *line);
    std::string value = line->substr(colon + 1);
    // For a value of blanks only, the search gives npos and the erase leaves it empty.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line->substr(0, colon), std::move(value));
  }
}

// An empty string means the last chunk and nullopt a timeout or an early end, so callers must tell
// the two apart.
std::optional<std::string> HttpClient::read_chunk(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto size_line = read_line(deadline);
  if (!size_line) return std::nullopt;
  // Chunk sizes are hexadecimal: "1a" is 26. Parsing stops at the first other character, such as
  // the ";" before an extension.
  const auto size = std::stoul(*size_line, nullptr, 16);
  if (size == 0) {
    // The last chunk: trailers (none) end with an empty line.
    for (;;) {
      auto line = read_line(deadline);
      if (!line) return std::nullopt;
      if (line->empty()) return std::string();
    }
  }
  // Takes the line end after the data too, then cuts it off: "hello" is read as 7 bytes and kept
  // as 5.
  auto data = read_exact(size + 2, deadline);
  if (!data) return std::nullopt;
  data->resize(size);
  return data;
}

std::optional<HttpResponse> HttpClient::read_response(std::chrono::milliseconds timeout, bool head) {
  const auto deadline = Clock::now() + timeout;
  auto response = read_head(timeout);
  if (!response) return std::nullopt;
  // These responses have no body. A response to HEAD may still name a content-length, and waiting
  // for those bytes would run into the timeout.
  if (head || response->status < 200 || response->status == 204 || response->status == 304) return response;
  if (auto length = response->header("content-length")) {
    auto body = read_exact(std::stoul(*length), deadline);
    if (!body) return std::nullopt;
    response->body = std::move(*body);
    return response;
  }
  if (auto coding = response->header("transfer-encoding"); coding && iequals(*coding, "chunked")) {
    for (;;) {
      // Each chunk gets what is left of the one deadline, so many slow chunks cannot stretch the
      // total time.
      auto chunk = read_chunk(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!chunk) return std::nullopt;
      if (chunk->empty()) return response;
      response->body += *chunk;
    }
  }
  // Delimited by the end of the connection.
  while (fill(deadline)) {
  }
  // The loop also stops on a timeout; only the end of the connection shows that the body is
  // complete.
  if (!eof_) return std::nullopt;
  response->body = std::exchange(pending_, {});
  return response;
}

std::optional<HttpResponse> HttpClient::request(std::string_view method, std::string_view target,
                                                const HeaderList& headers,
                                                std::optional<std::string_view> body,
                                                std::chrono::milliseconds timeout) {
  send_request(method, target, headers, body);
  return read_response(timeout, method == "HEAD");
}

// Reads and throws away whatever still arrives until the end shows, so unread response bytes are
// lost.
bool HttpClient::closed_by_peer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!eof_) {
    pending_.clear();
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

bool HttpClient::received_any() const {
  pollfd ready{fd_, POLLIN, 0};
  // The poll does not wait and takes nothing from the socket. It also reports a closed connection,
  // so true does not promise that there are bytes.
  return !pending_.empty() || eof_ || ::poll(&ready, 1, 0) == 1;
}

}  // namespace corvane::testing

/*
 * Turns each bucket or object operation into one signed HTTP request, and the store's answer into
 * a status, an error text or an unread body. An operation builds its path first; `request` then
 * hashes the body, signs the method, path and headers and assembles the message, which `exchange`
 * or `fetch` sends. The signature holds only if the store sees the same path and headers that were
 * signed, so both are taken from the same strings. An object key is checked before anything is
 * signed, so a refused key causes no traffic.
 */
#include "s3/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "net/url.hpp"
#include "s3/sigv4.hpp"

namespace corvane::s3 {
namespace {

// Both names go into the signature's scope and into the derived signing key, so a change to either
// changes every signature sent.
constexpr std::string_view REGION = "default";
constexpr std::string_view SERVICE = "s3";

// Every byte but the unreserved ones escaped, as the canonical URI of a signature wants it.
std::string encode_segment(std::string_view segment) {
  return net::percent_encode(segment);
}

// What the Host header carries: the endpoint without its scheme.
std::string_view host_of(std::string_view endpoint) {
  std::size_t start = endpoint.find("://");
  return start == std::string_view::npos ? endpoint : endpoint.substr(start + 3);
}

// Takes the text between the first `<name>` and the next `</name>` by plain search, without
// parsing the XML. A tag with attributes is not matched, and a missing or unclosed element gives
// an empty string, which `error_text` treats as absent.
std::string xml_element(std::string_view body, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  std::string close = fmt::format("</{}>", name);
  std::size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  std::size_t end = body.find(close, start);
  if (end == std::string_view::npos) return {};
  std::string text(body.substr(start, end - start));
  // `&amp;` comes last so that nothing is decoded twice: "&amp;lt;" stands for the text "&lt;",
  // and decoding the ampersand first would turn it into "<". For the same reason the search
  // resumes one past the replacement, so "&amp;amp;" ends as "&amp;".
  for (auto [entity, character] :
       {std::pair{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    std::string_view needle = entity;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      text.replace(at, needle.size(), character);
    }
  }
  return text;
}

// A key that no request may carry fails without one.
template <typename T>
Task<T> refused(Error error) {
  // The object operations are plain functions that return a task, so an error found before the
  // request exists must be wrapped in one; the caller sees it on awaiting.
  co_return fail(std::move(error));
}

bool success(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

std::string bucket_path(std::string_view bucket) {
  std::string path(1, '/');
  path += encode_segment(bucket);
  return path;
}

Result<std::string> object_path(std::string_view bucket, std::string_view key) {
  std::string path = bucket_path(bucket);
  std::size_t start = 0;
  // Each pass escapes one segment and writes the "/" before it itself, as escaping the whole key
  // would escape its slashes too. Empty segments are kept: bucket "photos" with key "/upload/a
  // b.jpg" gives "/photos//upload/a%20b.jpg", and an empty key gives "/photos/".
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view segment = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..") {
      return fail(fmt::format("S3 object key {:?} has a \".\" or \"..\" segment", key));
    }
    path += '/';
    path += encode_segment(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

std::string error_text(long status, std::string_view body) {
  std::string code = xml_element(body, "Code");
  std::string message = xml_element(body, "Message");
  // An answer to HEAD has no body, so a failed `head_bucket` ends here with the status alone, such
  // as "S3 store answered 404".
  if (code.empty()) return fmt::format("S3 store answered {}", status);
  if (message.empty()) return code;
  return code + ": " + message;
}

Client::Client(net::Client http, std::string endpoint, std::string access_key, std::string secret_key)
    : http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)) {}

// The request carries exactly the headers it signs; the client adds none that a store would
// have to take on trust except Accept.
net::Request Client::request(std::string method, std::string path, std::string body,
                             std::string content_type) const {
  // An empty body is hashed as well, so GET, HEAD and DELETE carry this header too.
  const std::string payload_hash = sigv4::sha256_hex(body);
  sigv4::Headers signed_headers{{"host", std::string(host_of(endpoint_))},
                                {"x-amz-content-sha256", payload_hash}};
  if (!content_type.empty()) signed_headers.emplace_back("content-type", content_type);
  // `method` and `path` are only viewed here and are moved or joined into the request afterwards;
  // moving them earlier would sign empty strings.
  auto signature = sigv4::sign(sigv4::Credentials{access_key_, secret_key_}, REGION, SERVICE, method, path,
                               signed_headers, payload_hash, std::chrono::system_clock::now());
  net::Request out;
  out.method = std::move(method);
  out.url = endpoint_ + path;
  for (auto& [name, value] : signed_headers) out.headers.add(std::move(name), std::move(value));
  // `sign` adds the date to its own copy of the headers, so `signed_headers` still lacks it and it
  // must be added here from the same result.
  out.headers.add("x-amz-date", std::move(signature.amz_date));
  out.headers.add("authorization", std::move(signature.authorization));
  out.body = std::move(body);
  return out;
}

// The requests are built when an operation is called; the tasks hold them and a copy of
// the HTTP client, so the store client need not outlive them.
Task<Status> Client::exchange(net::Client http, net::Request request) {
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::move(response).failure();
  if (!success(response->status)) co_return fail(error_text(response->status, response->body));
  co_return Status();
}

Task<Result<ObjectBody>> Client::fetch(net::Client http, net::Request request) {
  auto response = co_await http.open(std::move(request));
  if (!response) co_return std::move(response).failure();
  // On success the body is handed on unread. A refusal is read to its end for the store's Code and
  // Message; if that read fails, the empty text leaves the status as the error.
  if (!success(response->status)) {
    auto body = co_await response->body.read_all();
    co_return fail(error_text(response->status, body ? *body : std::string()));
  }
  co_return std::move(response->body);
}

Task<Status> Client::head_bucket(std::string bucket) const {
  return exchange(http_, request("HEAD", bucket_path(bucket)));
}

Task<Status> Client::create_bucket(std::string bucket) const {
  return exchange(http_, request("PUT", bucket_path(bucket)));
}

Task<Status> Client::put_object(std::string bucket, std::string key, std::string data) const {
  auto path = object_path(bucket, key);
  if (!path) return refused<Status>(std::move(path).error());
  return exchange(http_, request("PUT", std::move(*path), std::move(data), "application/octet-stream"));
}

Task<Result<ObjectBody>> Client::get_object(std::string bucket, std::string key) const {
  auto path = object_path(bucket, key);
  if (!path) return refused<Result<ObjectBody>>(std::move(path).error());
  return fetch(http_, request("GET", std::move(*path)));
}

Task<Status> Client::delete_object(std::string bucket, std::string key) const {
  auto path = object_path(bucket, key);
  if (!path) return refused<Status>(std::move(path).error());
  return exchange(http_, request("DELETE", std::move(*path)));
}

net::Limits store_limits() {
  net::Limits limits;
  limits.connect_timeout = std::chrono::seconds(10);
  limits.silence_timeout = std::chrono::seconds(30);
  return limits;
}

Result<Client> new_s3_client(asio::any_io_executor executor, std::string endpoint, std::string access_key,
                             std::string secret_key) {
  if (!endpoint.starts_with("http://")) {
    if (Status certificates = net::check_system_certificates(); !certificates) return certificates.failure();
  }
  return Client(net::Client(std::move(executor), store_limits()), std::move(endpoint), std::move(access_key),
                std::move(secret_key));
}

}  // namespace corvane::s3

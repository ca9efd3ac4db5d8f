#include "s3/client.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "net/url.hpp"

namespace corvane::s3 {
namespace {

constexpr std::string_view SIGNATURE_PROVIDER = "aws:amz:default:s3";

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::string encode_segment(std::string_view segment) {
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return net::percent_encode(segment);
}

std::string xml_element(std::string_view body, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  std::string close = fmt::format("</{}>", name);
  std::size_t start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  std::size_t end = body.find(close, start);
  if (end == std::string_view::npos) return {};
  std::string text(body.substr(start, end - start));
  for (auto [entity, character] :
       {std::pair{"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    std::string_view needle = entity;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      text.replace(at, needle.size(), character);
    }
  }
  return text;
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

std::string object_path(std::string_view bucket, std::string_view key) {
  std::string path = bucket_path(bucket);
  path += '/';
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view segment = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    path += encode_segment(segment);
    if (slash == std::string_view::npos) break;
    // A separator after an empty segment would leave "//" in the path.
    path += segment.empty() ? "%2F" : "/";
    start = slash + 1;
  }
  return path;
}

std::string error_text(long status, std::string_view body) {
  std::string code = xml_element(body, "Code");
  std::string message = xml_element(body, "Message");
  if (code.empty()) return fmt::format("S3 store answered {}", status);
  if (message.empty()) return code;
  return code + ": " + message;
}

Client::Client(net::Client http, std::string endpoint, std::string access_key, std::string secret_key)
    : http_(std::move(http)),
      endpoint_(std::move(endpoint)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)) {}

net::Request Client::request(std::string method, std::string path, std::string body) const {
  net::Request out;
  out.method = std::move(method);
  out.url = endpoint_ + path;
  out.headers.add("x-amz-content-sha256", sha256_hex(body));
  out.body = std::move(body);
  out.signature = net::AwsSignature{std::string(SIGNATURE_PROVIDER), access_key_, secret_key_};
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
  net::Request put = request("PUT", object_path(bucket, key), std::move(data));
  put.headers.add("Content-Type", "application/octet-stream");
  return exchange(http_, std::move(put));
}

Task<Result<ObjectBody>> Client::get_object(std::string bucket, std::string key) const {
  return fetch(http_, request("GET", object_path(bucket, key)));
}

Task<Status> Client::delete_object(std::string bucket, std::string key) const {
  return exchange(http_, request("DELETE", object_path(bucket, key)));
}

Result<Client> new_s3_client(asio::any_io_executor executor, std::string endpoint, std::string access_key,
                             std::string secret_key) {
  if (!endpoint.starts_with("http://")) {
    if (Status certificates = net::check_system_certificates(); !certificates) return certificates.failure();
  }
  return Client(net::Client(std::move(executor)), std::move(endpoint), std::move(access_key),
                std::move(secret_key));
}

}  // namespace corvane::s3

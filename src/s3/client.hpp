#pragma once

#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

// The photo store's S3 client: path-style requests to a custom endpoint, signed with AWS
// Signature Version 4 for the service "s3" in the region "default".
namespace corvane::s3 {

// An object's content as it arrives from the store.
using ObjectBody = net::BodyStream;

// A cheap handle; copies share one connection pool.
class Client {
 public:
  Client(net::Client http, std::string endpoint, std::string access_key, std::string secret_key);

  Task<Status> head_bucket(std::string bucket) const;
  Task<Status> create_bucket(std::string bucket) const;
  Task<Status> put_object(std::string bucket, std::string key, std::string data) const;
  // The body unread; an error answer of the store (NoSuchKey among them) is an error.
  Task<Result<ObjectBody>> get_object(std::string bucket, std::string key) const;
  Task<Status> delete_object(std::string bucket, std::string key) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  net::Request request(std::string method, std::string path, std::string body = {},
                       std::string content_type = {}) const;
  static Task<Status> exchange(net::Client http, net::Request request);
  static Task<Result<ObjectBody>> fetch(net::Client http, net::Request request);

  net::Client http_;
  std::string endpoint_;
  std::string access_key_;
  std::string secret_key_;
};

// What every store request may take: 10 s to connect, 30 s for the store's first answer
// and 30 s between two pieces of it, so a store that accepts and stalls fails the request
// instead of holding it. Nothing bounds the whole: a photo passed on to a slow client
// moves at the client's pace.
net::Limits store_limits();

// Sends nothing. Fails when the endpoint needs TLS and no certificate authority of the
// system can be loaded.
Result<Client> new_s3_client(asio::any_io_executor executor, std::string endpoint, std::string access_key,
                             std::string secret_key);

// "/" + bucket, percent-encoded.
std::string bucket_path(std::string_view bucket);

// "/" + bucket + "/" + key, each segment percent-encoded and every "/" kept, so the path
// sent and the key a store decodes from it and encodes again give one canonical URI (the
// leading "/" of "/upload/..." makes "//"). A key with a "." or ".." segment is refused:
// once a proxy resolves it, the path would name another object.
Result<std::string> object_path(std::string_view bucket, std::string_view key);

// The text of an error answer: its Code and Message, else the status alone.
std::string error_text(long status, std::string_view body);

}  // namespace corvane::s3

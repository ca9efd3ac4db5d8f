#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// AWS Signature Version 4 as stores check it: computed here rather than by curl, so that the
// signed headers are exactly the headers sent and the canonical URI is exactly the path sent.
namespace corvane::s3::sigv4 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

// Names in lower case, values as sent.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Signed {
  std::string amz_date;       // x-amz-date
  std::string authorization;  // Authorization
};

std::string sha256_hex(std::string_view data);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string amz_date(std::chrono::system_clock::time_point time);

// Signs a request without a query. `headers` are every header to sign except x-amz-date,
// which the signature adds; `payload_hash` is the x-amz-content-sha256 value that is sent.
Signed sign(const Credentials& credentials, std::string_view region, std::string_view service,
            std::string_view method, std::string_view canonical_uri, Headers headers,
            std::string_view payload_hash, std::chrono::system_clock::time_point time);

}  // namespace corvane::s3::sigv4

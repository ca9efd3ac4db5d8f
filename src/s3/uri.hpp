#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace corvane::s3 {

struct S3Config {
  std::string endpoint;    // scheme "://" host ":" port, the port 1883 unless one is given
  std::string access_key;  // the URI's user name, still percent-encoded
  std::string secret_key;  // the URI's password, likewise
  std::string bucket;      // the first "bucket" query pair, decoded; "corvane" without one
};

// Fails with the URL parser's text, or "Invalid host" for a URL without a host.
Result<S3Config> parse_s3_uri(std::string_view uri);

}  // namespace corvane::s3

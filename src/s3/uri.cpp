/*
 * Splits the configured store URI into the endpoint, credentials and bucket that the S3 client
 * needs, filling in a default port and bucket.
 */
#include "s3/uri.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "net/url.hpp"
#include "text/text.hpp"

namespace corvane::s3 {
namespace {

constexpr std::uint16_t DEFAULT_PORT = 1883;
constexpr std::string_view DEFAULT_BUCKET = "corvane";

}  // namespace

Result<S3Config> parse_s3_uri(std::string_view uri) {
  auto url = net::parse_web_url(uri);
  if (!url) return url.failure();
  if (!url->host || url->host->empty()) return fail("Invalid host");

  S3Config config;
  config.endpoint = fmt::format("{}://{}:{}", url->scheme, *url->host, url->port.value_or(DEFAULT_PORT));
  config.access_key = url->username;
  config.secret_key = url->password;
  config.bucket = DEFAULT_BUCKET;
  if (url->query) {
    // The first pair wins, so "?bucket=a&bucket=b" selects "a"; other keys are ignored.
    for (auto& [key, value] : text::form_pairs(*url->query)) {
      if (key == "bucket") {
        config.bucket = std::move(value);
        break;
      }
    }
  }
  return config;
}

}  // namespace corvane::s3

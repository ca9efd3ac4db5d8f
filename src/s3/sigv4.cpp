/*
 * Computes the date and Authorization values that authenticate one request. `sign` reduces the
 * request to a canonical text, hashes it, binds the hash to a time and scope, and signs the result
 * with a key derived from the secret. The helpers hash, key and print digests and keep no state
 * between calls, so the output depends only on the arguments.
 */
#include "s3/sigv4.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace corvane::s3::sigv4 {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// The view points into `digest` and is valid only while that array lives; `hex` and `hmac` finish
// with it before they return.
std::string_view as_text(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes are read as unsigned so that one from 0x80 up cannot become a negative index: 0xAF
  // gives "af".
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

// HMAC-SHA-256 cannot fail for these inputs; an empty key still needs a valid pointer.
Digest hmac(std::string_view key, std::string_view message) {
  Digest out{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.empty() ? "" : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &size);
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return hex(as_text(digest));
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so the epoch prints as "19700101T000000Z". The
  // fixed widths matter: `sign` takes the first eight characters as the day.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Signed sign(const Credentials& credentials, std::string_view region, std::string_view service,
            std::string_view method, std::string_view canonical_uri, Headers headers,
            std::string_view payload_hash, std::chrono::system_clock::time_point time) {
  Signed out{.amz_date = amz_date(time), .authorization = {}};
  // A view into `out.amz_date`, which must stay unchanged while `day` is in use. One clock reading
  // thus serves the header, the scope and the key.
  const std::string_view day = std::string_view(out.amz_date).substr(0, 8);
  headers.emplace_back("x-amz-date", out.amz_date);
  // The signature wants headers ordered by name, and the store rebuilds the same order:
  // content-type, host, x-amz-content-sha256, x-amz-date. Names must already be in lower case,
  // since nothing here converts them.
  std::sort(headers.begin(), headers.end());

  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    // Each header ends its own line, so the newline that follows the block in the canonical
    // request makes the blank line the format requires.
    canonical_headers += fmt::format("{}:{}\n", name, value);
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // No query: the canonical query string is empty.
  const std::string canonical_request = fmt::format("{}\n{}\n\n{}\n{}\n{}", method, canonical_uri,
                                                    canonical_headers, signed_headers, payload_hash);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  const std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", out.amz_date, scope, sha256_hex(canonical_request));

  // Each step keys the next, so the final key is good for one day, region and service only. The
  // order is fixed by the scheme and matches the scope's.
  Digest key = hmac("AWS4" + credentials.secret_key, day);
  key = hmac(as_text(key), region);
  key = hmac(as_text(key), service);
  key = hmac(as_text(key), "aws4_request");
  const std::string signature = hex(as_text(hmac(as_text(key), string_to_sign)));
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  credentials.access_key, scope, signed_headers, signature);
  return out;
}

}  // namespace corvane::s3::sigv4

/*
 * Turns the text of a Redis URI into a RedisUri and cuts a configured list into single URIs.
 * parse_redis_uri lets Boost.URL check the syntax, then goes through scheme, authority, path and
 * query, and fails at the first part it can't use. Parts left out keep the defaults of RedisUri.
 * split_uri_list checks nothing, so an empty piece fails later, in parse_redis_uri.
 */
#include "redis/uri.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>

#include "text/text.hpp"

namespace corvane::redis {
namespace {

Failure uri_error(std::string_view why) {
  return fail(fmt::format("Redis URI did not parse: {}", why));
}

// The whole text must be one number that fits Int: "6379x" stops short of the end and 70000
// overflows a 16-bit port. The first-digit test turns away "-1", which from_chars accepts for a
// signed Int.
template <typename Int>
std::optional<Int> parse_decimal(std::string_view text) {
  Int value{};
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Protocol> parse_protocol(std::string_view value) {
  if (value == "resp3" || value == "3") return Protocol::Resp3;
  if (value == "resp2" || value == "2") return Protocol::Resp2;
  return std::nullopt;
}

}  // namespace

Result<RedisUri> parse_redis_uri(std::string_view text) {
  if (text.empty()) return uri_error("empty text");
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return uri_error(parsed.error().message());
  const boost::urls::url_view& url = *parsed;

  RedisUri uri;
  auto scheme = text::ascii_lower(url.scheme());
  if (scheme == "rediss") {
    uri.tls = true;
  } else if (scheme == "unix" || scheme == "redis+unix") {
    return uri_error("Unix socket connections are not supported");
  } else if (scheme != "redis") {
    return uri_error(fmt::format("unsupported scheme \"{}\"", url.scheme()));
  }

  if (!url.has_authority() || url.encoded_host().empty()) return uri_error("missing host");
  // Decoded and without the brackets of an IPv6 literal: "[::1]" gives "::1".
  uri.host = url.host_address();
  if (url.has_port() && !url.port().empty()) {
    auto port = parse_decimal<std::uint16_t>(url.port());
    if (!port || *port == 0) return uri_error("invalid port");
    uri.port = *port;
  }
  if (url.has_userinfo()) {
    // ":pw@host" has an empty user, which leaves the username unset.
    if (std::string user = url.user(); !user.empty()) uri.username = std::move(user);
    if (url.has_password()) {
      if (std::string password = url.password(); !password.empty()) uri.password = std::move(password);
    }
  }

  // "/2" selects 2 and "/" keeps 0, while "/2/" fails because of the second slash.
  std::string_view path = url.encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) {
    auto db = parse_decimal<std::int64_t>(path);
    if (!db) return uri_error("invalid database number");
    uri.database = *db;
  }

  // Other keys are ignored. A repeated "protocol" is checked each time and the last one wins; one
  // without a value fails.
  for (auto param : url.params()) {
    if (param.key != "protocol") continue;
    auto protocol = parse_protocol(param.has_value ? std::string_view(param.value) : std::string_view());
    if (!protocol) {
      return uri_error(fmt::format("invalid protocol \"{}\" (expected resp2, 2, resp3 or 3)", param.value));
    }
    uri.protocol = *protocol;
  }
  return uri;
}

// The pieces are views into `text`, which has to outlive them.
std::vector<std::string_view> split_uri_list(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace corvane::redis

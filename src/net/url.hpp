#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

// Absolute URLs read by the rules of the WHATWG URL Standard, as far as the service's
// configured store addresses need them: lower-case scheme, special schemes with their
// default ports, IPv4 and IPv6 hosts in canonical form, components in their serialized
// (percent-encoded) form. The domain of a special scheme is mapped by UTS #46 before it is
// read as an IPv4 address: case, full-width and compatibility forms folded, non-ASCII labels
// in Punycode.
namespace corvane::net {

struct WebUrl {
  std::string scheme;
  std::string username;  // serialized form, percent-escapes kept
  std::string password;
  std::optional<std::string> host;    // serialized; absent for URLs without an authority
  std::optional<std::uint16_t> port;  // explicit and not the scheme's default
  std::string path;
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;

  bool special() const;
  // Whether a user name, password or port can be set: false without a host, with an empty
  // host, and for the scheme file.
  bool can_carry_credentials() const;
  std::string serialize() const;
};

// The URL parser's error texts are those of the standard's implementations, e.g.
// "relative URL without a base", "empty host", "invalid port number", "invalid international
// domain name".
Result<WebUrl> parse_web_url(std::string_view text);

std::optional<std::uint16_t> default_port(std::string_view scheme);

// Escapes what a query cannot hold, for a URL of the given kind.
std::string encode_query(std::string_view text, bool special);

// RFC 3986 unreserved characters stay, every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace corvane::net

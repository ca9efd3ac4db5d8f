#include "net/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/scheme.hpp>
#include <charconv>

#include "text/text.hpp"

namespace corvane::net {
namespace {

namespace urls = boost::urls;
using urls::grammar::lut_chars;

// What each component keeps as written; every other byte is percent-encoded. A "%" is
// always kept, so escapes already in the text stay as they are.
constexpr lut_chars PRINTABLE_ASCII([](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
constexpr lut_chars FRAGMENT_KEEPS = PRINTABLE_ASCII - " \"<>`";
constexpr lut_chars QUERY_KEEPS = PRINTABLE_ASCII - " \"#<>";
constexpr lut_chars SPECIAL_QUERY_KEEPS = QUERY_KEEPS - "'";
constexpr lut_chars PATH_KEEPS = QUERY_KEEPS - "?`{}";
constexpr lut_chars USERINFO_KEEPS = PATH_KEEPS - "/:;=@[\\]^|";

constexpr lut_chars C0_CONTROLS([](unsigned char c) { return c < 0x20; });
constexpr lut_chars FORBIDDEN_HOST = lut_chars('\0') + "\t\n\r #/:<>?@[\\]^|";
constexpr lut_chars FORBIDDEN_DOMAIN = FORBIDDEN_HOST + C0_CONTROLS + "%\x7F";
constexpr lut_chars SCHEME_CHARS = lut_chars(urls::grammar::alnum_chars) + "+-.";

// Not Boost.URL's encoder: it requires "%" to be escaped, which would double escapes already written.
std::string encode(std::string_view text, const lut_chars& keeps) {
  std::string out;
  for (char c : text) {
    if (keeps(c) || c == '%') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t end; (end = text.find(separator)) != std::string_view::npos; text.remove_prefix(end + 1)) {
    parts.push_back(text.substr(0, end));
  }
  parts.push_back(text);
  return parts;
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// One part of a host written as an IPv4 address: decimal, octal after a leading 0, or
// hexadecimal after 0x. Values beyond 32 bits read as 2^32: too large in any position.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    base = text[1] == 'x' || text[1] == 'X' ? 16 : 8;
    text.remove_prefix(base == 16 ? 2 : 1);
    if (text.empty()) return 0;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (end != text.data() + text.size()) return std::nullopt;
  return error == std::errc() ? value : 1ull << 32;
}

// Whether a host is meant as an IPv4 address, so that it must parse as one.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return is_decimal(parts.back()) || parse_ipv4_number(parts.back());
}

// Shorthand forms as well: "127.1" is 127.0.0.1, the last number fills the bytes left.
Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = parse_ipv4_number(parts[i]);
    bool last = i + 1 == parts.size();
    if (!number || *number >= (last ? 1ull << (8 * (4 - i)) : 256)) return fail("invalid IPv4 address");
    address += last ? *number : *number << (8 * (3 - i));
  }
  return urls::ipv4_address(static_cast<std::uint32_t>(address)).to_string();
}

// Printed without an IPv4 tail, and only a run of two or more zero pieces is compressed
// (the longest, the first on a tie), where Boost.URL's printer does otherwise: the runs are
// searched for, longest first, in the full form framed by colons.
Result<std::string> parse_ipv6(std::string_view text) {
  auto address = urls::parse_ipv6_address(text);
  if (!address) return fail("invalid IPv6 address");
  auto bytes = address->to_bytes();
  std::string pieces = ":";
  for (std::size_t i = 0; i < bytes.size(); i += 2)
    pieces += fmt::format("{:x}:", bytes[i] * 256 + bytes[i + 1]);
  for (std::string zeros = ":0:0:0:0:0:0:0:0:"; zeros.size() >= 5; zeros.resize(zeros.size() - 2)) {
    if (auto at = pieces.find(zeros); at != std::string::npos) {
      pieces.replace(at, zeros.size(), "::");
      break;
    }
  }
  if (!pieces.starts_with("::")) pieces.erase(0, 1);
  if (!pieces.ends_with("::")) pieces.pop_back();
  return "[" + pieces + "]";
}

// The mapping of UTS #46 as the standard's "domain to ASCII" asks for it: non-transitional,
// without the STD3 rules, with the bidi and joiner checks. It lets hyphens stand anywhere and
// labels be of any length, so the errors for those are not failures.
class DomainMapping {
 public:
  DomainMapping() {
    UErrorCode status = U_ZERO_ERROR;
    idna_ =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) idna_ = nullptr;
  }
  ~DomainMapping() {
    if (idna_ != nullptr) uidna_close(idna_);
  }
  DomainMapping(const DomainMapping&) = delete;
  DomainMapping& operator=(const DomainMapping&) = delete;

  Result<std::string> to_ascii(std::string_view domain) const {
    if (idna_ == nullptr) return fail("invalid international domain name");
    Mapped mapped = map(domain, domain.size() + 64);
    if (mapped.status == U_BUFFER_OVERFLOW_ERROR) mapped = map(domain, mapped.ascii.size());
    if (U_FAILURE(mapped.status) || (mapped.errors & ~LENIENT_ERRORS) != 0) {
      return fail("invalid international domain name");
    }
    return std::move(mapped.ascii);
  }

 private:
  static constexpr std::uint32_t LENIENT_ERRORS =
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

  struct Mapped {
    std::string ascii;  // on overflow, as long as it must be
    UErrorCode status = U_ZERO_ERROR;
    std::uint32_t errors = 0;
  };

  Mapped map(std::string_view domain, std::size_t capacity) const {
    Mapped out{.ascii = std::string(capacity, '\0')};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna_, domain.data(), static_cast<int32_t>(domain.size()), out.ascii.data(),
                               static_cast<int32_t>(capacity), &info, &out.status);
    out.ascii.resize(static_cast<std::size_t>(std::max(length, 0)));
    out.errors = info.errors;
    return out;
  }

  UIDNA* idna_ = nullptr;
};

Result<std::string> domain_to_ascii(std::string_view domain) {
  static const DomainMapping mapping;
  return mapping.to_ascii(domain);
}

Result<std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return fail("invalid IPv6 address");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) {
    if (std::ranges::any_of(text, FORBIDDEN_HOST)) return fail("invalid domain character");
    return encode(text, PRINTABLE_ASCII);
  }
  auto domain = domain_to_ascii(text::percent_decode(text));
  if (!domain) return domain.failure();
  if (domain->empty()) return fail("empty host");
  if (std::ranges::any_of(*domain, FORBIDDEN_DOMAIN)) return fail("invalid domain character");
  if (ends_in_number(*domain)) return parse_ipv4(*domain);
  return domain;
}

// Escapes what a path cannot hold and resolves "." and ".." segments, "%2e" counting as ".".
std::string normalize_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto parts = split(path, '/');
  std::vector<std::string> segments;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string decoded = text::percent_decode(parts[i]);
    if (decoded == ".." && !segments.empty()) segments.pop_back();
    if (decoded == "." || decoded == "..") {
      if (i + 1 == parts.size()) segments.emplace_back();
    } else {
      segments.push_back(encode(parts[i], PATH_KEEPS));
    }
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

Result<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return fail("invalid port number");
  return port;
}

// The user information ends at the last "@", so a "@" in a password needs no escape.
Status read_authority(std::string_view text, WebUrl& url) {
  std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    std::size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), USERINFO_KEEPS);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), USERINFO_KEEPS);
    text.remove_prefix(at + 1);
  }
  std::size_t search_from = 0;
  if (text.starts_with('[')) {
    search_from = text.find(']');
    if (search_from == std::string_view::npos) return fail("invalid IPv6 address");
  }
  std::size_t colon = text.find(':', search_from);
  std::string_view host_text = text.substr(0, colon);
  bool special = url.special();
  if (host_text.empty() && (special || colon != std::string_view::npos || at != std::string_view::npos)) {
    return fail("empty host");
  }
  auto host = parse_host(host_text, special);
  if (!host) return host.failure();
  url.host = std::move(*host);
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return port.failure();
    if (default_port(url.scheme) != *port) url.port = *port;
  }
  return {};
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  auto port = urls::default_port(urls::string_to_scheme(scheme));
  return port == 0 ? std::nullopt : std::optional<std::uint16_t>(port);
}

bool WebUrl::special() const {
  auto known = urls::string_to_scheme(scheme);
  return known != urls::scheme::unknown && known != urls::scheme::none;
}

bool WebUrl::can_carry_credentials() const {
  return host && !host->empty() && scheme != "file";
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<WebUrl> parse_web_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::string input(text::trim(text, text::controls_and_space));
  std::erase_if(input, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

  auto colon = std::ranges::find_if_not(input, SCHEME_CHARS);
  if (input.empty() || !urls::grammar::alpha_chars(input[0]) || colon == input.end() || *colon != ':') {
    return fail("relative URL without a base");
  }
  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(input.begin(), colon));
  std::string rest(colon + 1, input.end());
  bool special = url.special();
  bool file = url.scheme == "file";

  if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
    url.fragment = encode(std::string_view(rest).substr(hash + 1), FRAGMENT_KEEPS);
    rest.resize(hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string::npos) {
    url.query = encode_query(std::string_view(rest).substr(question + 1), special);
    rest.resize(question);
  }
  if (special) std::ranges::replace(rest, '\\', '/');

  // Special schemes but file take their authority after any number of slashes, or none.
  bool has_authority = (special && !file) || rest.starts_with("//");
  if (has_authority) {
    rest.erase(0, special && !file ? std::min(rest.find_first_not_of('/'), rest.size()) : 2);
    std::size_t end = std::min(rest.find('/'), rest.size());
    std::string_view authority = std::string_view(rest).substr(0, end);
    if (file) {
      auto host = authority.empty() ? Result<std::string>(std::string()) : parse_host(authority, true);
      if (!host) return host.failure();
      url.host = *host == "localhost" ? std::string() : std::move(*host);
    } else if (auto read = read_authority(authority, url); !read) {
      return read.failure();
    }
    rest.erase(0, end);
  } else if (file) {
    url.host = std::string();
  }

  if (special) {
    url.path = normalize_path(rest);
    if (url.path.empty()) url.path.push_back('/');
  } else if (url.host || rest.starts_with('/')) {
    url.path = rest.empty() ? std::string() : normalize_path(rest);
  } else {
    url.path = encode(rest, PRINTABLE_ASCII);
  }
  return url;
}

std::string encode_query(std::string_view text, bool special) {
  return encode(text, special ? SPECIAL_QUERY_KEEPS : QUERY_KEEPS);
}

std::string percent_encode(std::string_view text) {
  return urls::encode(text, urls::unreserved_chars);
}

}  // namespace corvane::net

#include "net/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>

#include "text/text.hpp"

namespace corvane::net {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_c0_control(unsigned char c) {
  return c < 0x20;
}

// The percent-encode sets of the standard, as predicates over one byte.
bool in_c0_control_set(unsigned char c) {
  return is_c0_control(c) || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

template <typename Set>
std::string encode_with(std::string_view text, Set in_set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || is_c0_control(c) || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = text::hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

Result<std::string> parse_ipv6(std::string_view text) {
  std::string input(text);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, input.c_str(), bytes.data()) != 1) return fail("invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  // The longest run of two or more zero pieces is compressed, the first one on a tie.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  if (!special) {
    for (char c : text) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
    }
    return encode_with(text, in_c0_control_set);
  }
  std::string domain = text::ascii_lower(text::percent_decode(text));
  if (domain.empty()) return fail("empty host");
  for (char c : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  return s == "." || text::ascii_lower(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  std::string l = text::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// A hierarchical path: escapes what a path cannot hold and resolves "." and ".." segments.
std::string normalize_path(std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode_with(segment, in_path_set));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

struct Authority {
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
};

Result<Authority> parse_authority(std::string_view text, std::string_view scheme, bool special) {
  Authority out;
  std::size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = text.substr(0, at);
    std::size_t colon = userinfo.find(':');
    out.username = encode_with(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos)
      out.password = encode_with(userinfo.substr(colon + 1), in_userinfo_set);
    text.remove_prefix(at + 1);
  }
  std::string_view host_text = text;
  std::string_view port_text;
  bool has_port = false;
  std::size_t search_from = 0;
  if (!text.empty() && text.front() == '[') {
    search_from = text.find(']');
    if (search_from == std::string_view::npos) return fail("invalid IPv6 address");
  }
  std::size_t colon = text.find(':', search_from);
  if (colon != std::string_view::npos) {
    host_text = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    has_port = true;
  }
  if (host_text.empty() && (special || has_port || at != std::string_view::npos)) return fail("empty host");
  auto host = parse_host(host_text, special);
  if (!host) return host.failure();
  out.host = std::move(*host);
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail("invalid port number");
    }
    if (default_port(scheme) != port) out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool WebUrl::special() const {
  return is_special(scheme);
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
  std::string input = clean_input(text);
  std::size_t colon = 0;
  if (input.empty() || !is_alpha(input[0])) return fail("relative URL without a base");
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') return fail("relative URL without a base");

  WebUrl url;
  url.scheme = text::ascii_lower(std::string_view(input).substr(0, colon));
  std::string rest = input.substr(colon + 1);
  bool special = url.special();

  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    url.fragment = encode_with(std::string_view(rest).substr(hash + 1), in_fragment_set);
    rest.resize(hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string::npos) {
    url.query = encode_query(std::string_view(rest).substr(question + 1), special);
    rest.resize(question);
  }
  if (special) {
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
  }

  bool has_authority = false;
  if (special && url.scheme != "file") {
    std::size_t slashes = rest.find_first_not_of('/');
    rest.erase(0, slashes == std::string::npos ? rest.size() : slashes);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.erase(0, 2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = rest.find('/');
    std::string_view authority = std::string_view(rest).substr(0, end);
    if (url.scheme == "file") {
      auto host = authority.empty() ? Result<std::string>(std::string()) : parse_host(authority, true);
      if (!host) return host.failure();
      url.host = *host == "localhost" ? std::string() : std::move(*host);
    } else {
      auto parts = parse_authority(authority, url.scheme, special);
      if (!parts) return parts.failure();
      url.username = std::move(parts->username);
      url.password = std::move(parts->password);
      url.host = std::move(parts->host);
      url.port = parts->port;
    }
    rest.erase(0, end == std::string::npos ? rest.size() : end);
  } else if (url.scheme == "file") {
    url.host = std::string();
  }

  if (special) {
    url.path = normalize_path(rest);
    if (url.path.empty()) url.path.push_back('/');
  } else if (url.host || rest.starts_with("/")) {
    url.path = rest.empty() ? std::string() : normalize_path(rest);
  } else {
    url.path = encode_with(rest, in_c0_control_set);
  }
  return url;
}

std::string encode_query(std::string_view text, bool special) {
  return special ? encode_with(text, in_special_query_set) : encode_with(text, in_query_set);
}

std::string percent_encode(std::string_view text) {
  return encode_with(text, [](unsigned char c) {
    return !(is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' ||
             c == '_' || c == '~');
  });
}

}  // namespace corvane::net

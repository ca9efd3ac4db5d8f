/*
 * Builds the settings record from a variable reader, parses the few settings that are not plain
 * text, and masks passwords for printing. Loading walks the record's members in two passes, each
 * member being read in just one of them, and the tables in env_rules decide at compile time
 * whether a field is required, may be empty or has a parser. The first failure stops further reads
 * and becomes the result. Printing works on a copy, so the loaded record keeps its real values.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <tuple>

#include "json/debug.hpp"
#include "text/utf8.hpp"

namespace corvane {
namespace {

constexpr std::string_view mask = "***";

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <typename Int>
std::optional<Int> parse_decimal(std::string_view digits) {
  Int value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The error code catches overflow, and the end check catches text left over after the digits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string mask_one_uri(std::string_view piece) {
  const auto scheme_end = piece.find("://");
  if (scheme_end == std::string_view::npos) return std::string(piece);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = std::min(piece.find_first_of("/?#", authority_start), piece.size());
  const auto authority = piece.substr(authority_start, authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(piece);
  // Searching only before the "@" keeps the colon of a port from being taken for the start of a
  // password.
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(piece);
  const auto password_start = authority_start + colon + 1;
  const auto password_end = authority_start + at;
  return fmt::format("{}{}{}", piece.substr(0, password_start), mask, piece.substr(password_end));
}

// Whether `field` is one of the member pointers in `list`.
template <typename List, typename P>
constexpr bool listed(const List& list, P field) {
  return std::apply([&](auto... p) { return (json::detail::same_pointer(p, field) || ...); }, list);
}

constexpr std::size_t parser_count = std::tuple_size_v<decltype(env_rules::parsed)>;

// Where env_rules::parsed names the parser of `field`, or parser_count for a field held as its text.
template <auto field>
constexpr std::size_t parser_index() {
  std::size_t at = parser_count;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<parser_count>>([&](auto i) {
    if (json::detail::same_pointer(std::get<decltype(i)::value>(env_rules::parsed).pointer, field))
      at = decltype(i)::value;
  });
  return at;
}

// A field without a parser takes the text itself, so a setting of another type must name one
// in env_rules::parsed to compile.
template <auto field>
auto setting_value(std::string&& text) {
  constexpr std::size_t at = parser_index<field>();
  if constexpr (at < parser_count) {
    return std::get<at>(env_rules::parsed).read(text);
  } else {
    return std::move(text);
  }
}

std::string variable_name(std::string_view field) {
  std::string name = "CVN_";
  // Converts ASCII letters only, whatever the locale: http_port becomes CVN_HTTP_PORT.
  for (char c : field) name += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return name;
}

template <typename D>
Result<void> load_setting(Env& env, const VarReader& var) {
  const auto name = variable_name(D::name);
  // Text that is not valid UTF-8 also arrives here as absent, so an optional setting with such a
  // value keeps its initial one.
  auto text = var(name.c_str());
  if (!text) {
    if constexpr (listed(env_rules::required, D::pointer))
      return fail(fmt::format("environment variable {} is not set (or not valid UTF-8)", name));
    return {};
  }
  // Checked on the raw text, before the move below empties it.
  if constexpr (listed(env_rules::non_empty, D::pointer)) {
    if (text->empty()) return fail(fmt::format("environment variable {} must not be empty", name));
  }
  env.*D::pointer = setting_value<D::pointer>(std::move(*text));
  return {};
}

// The two overloads let the fold in Env::fmt treat plain and optional URIs alike; an absent one
// stays absent.
void mask_uri(std::string& uri) {
  uri = mask_uri_passwords(uri);
}
void mask_uri(std::optional<std::string>& uri) {
  if (uri) mask_uri(*uri);
}

}  // namespace

std::optional<std::string> process_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::int32_t parse_timezone(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return 8;
  auto magnitude = parse_decimal<std::uint64_t>(text);
  if (!magnitude) return 8;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (negative) {
    // The negative side reaches one further: "-2147483648" is accepted, while "2147483648" gives
    // 8. The negation is done in 64 bits because this magnitude does not fit in 32.
    if (*magnitude > max + 1) return 8;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > max) return 8;
  return static_cast<std::int32_t>(*magnitude);
}

std::optional<std::uint64_t> parse_max_deleted_user(std::string_view text) {
  // std::from_chars does not accept a leading plus. Only one is removed, so "++5" fails the digit
  // check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  return parse_decimal<std::uint64_t>(text);
}

std::string mask_uri_passwords(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    // For the last piece comma is npos; the count is then far too large and substr clips it to the
    // rest of the text.
    out += mask_one_uri(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    out += ',';
    start = comma + 1;
  }
}

Result<Env> load_config() {
  return load_config(process_var);
}

Result<Env> load_config(const VarReader& var) {
  Env env;
  Result<void> loaded;
  for (bool late : {false, true}) {
    boost::mp11::mp_for_each<json::detail::members<Env>>([&](auto member) {
      using D = decltype(member);
      // The first pass takes the fields outside read_last, the second those inside it. Once a load
      // has failed, the short circuit skips the remaining members, which keeps the first error.
      if (loaded && listed(env_rules::read_last, D::pointer) == late) loaded = load_setting<D>(env, var);
    });
  }
  if (!loaded) return std::move(loaded).failure();
  return env;
}

std::string Env::fmt() const {
  Env shown = *this;
  // An empty secret prints as the mask too, so the output does not tell whether one was set.
  std::apply([&](auto... secret) { ((shown.*secret = mask), ...); }, env_rules::secrets);
  std::apply([&](auto... uri) { (mask_uri(shown.*uri), ...); }, env_rules::uris);
  return json::debug_string(shown);
}

const Env& EnvCell::get() {
  const auto& loaded = load();
  // The returned reference leaves no room for an error, hence the exception.
  if (!loaded) throw std::logic_error("configuration read after a failed load: " + loaded.error().message());
  return *loaded;
}

}  // namespace corvane

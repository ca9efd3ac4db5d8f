#include "config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "json/debug.hpp"
#include "json/record.hpp"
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
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::string(piece);
  const auto password_start = authority_start + colon + 1;
  const auto password_end = authority_start + at;
  return fmt::format("{}{}{}", piece.substr(0, password_start), mask, piece.substr(password_end));
}

std::string text_or(const VarReader& var, const char* name, std::string_view fallback) {
  auto value = var(name);
  return value ? std::move(*value) : std::string(fallback);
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
    if (*magnitude > max + 1) return 8;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude));
  }
  if (*magnitude > max) return 8;
  return static_cast<std::int32_t>(*magnitude);
}

std::optional<std::uint64_t> parse_max_deleted_user(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  return parse_decimal<std::uint64_t>(text);
}

std::string mask_uri_passwords(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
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
  auto required = [&](const char* name) -> Result<std::string> {
    auto value = var(name);
    if (!value) return fail(fmt::format("environment variable {} is not set (or not valid UTF-8)", name));
    return std::move(*value);
  };

  Env env;
  env.http_port = text_or(var, "CVN_HTTP_PORT", "7202");
  env.clickhouse_uri = var("CVN_CLICKHOUSE_URI");
  env.redis_uri = text_or(var, "CVN_REDIS_URI", "redis://127.0.0.1?protocol=resp3");
  env.redis_db = text_or(var, "CVN_REDIS_DB", "corvane");
  for (auto [field, name] :
       {std::pair{&Env::auth_secret, "CVN_AUTH_SECRET"}, std::pair{&Env::auth_username, "CVN_AUTH_USERNAME"},
        std::pair{&Env::auth_password, "CVN_AUTH_PASSWORD"}}) {
    auto value = required(name);
    if (!value) return std::move(value).failure();
    if (field == &Env::auth_secret && value->empty())
      return fail(fmt::format("environment variable {} must not be empty", name));
    env.*field = std::move(*value);
  }
  env.s3_uri = var("CVN_S3_URI");
  env.timezone = parse_timezone(text_or(var, "CVN_TIMEZONE", "8"));
  env.msg_take_your_card = text_or(var, "CVN_MSG_TAKE_YOUR_CARD", "请取卡");
  env.msg_already_bound = text_or(var, "CVN_MSG_ALREADY_BOUND", "请先还卡");
  env.msg_user_not_found = text_or(var, "CVN_MSG_USER_NOT_FOUND", "用户不存在");
  env.msg_not_within_the_time_period = text_or(var, "CVN_MSG_NOT_WITHIN_THE_TIME_PERIOD", "不在时间范围内");
  env.msg_return_card_ok = text_or(var, "CVN_MSG_RETURN_CARD_OK", "还卡成功");
  env.tamberl_redis_db = text_or(var, "CVN_TAMBERL_REDIS_DB", "tamberl");
  if (auto text = var("CVN_MAX_DELETED_USER")) env.max_deleted_user = parse_max_deleted_user(*text);
  return env;
}

// The printed form is the record's debug text, in field order.
CORVANE_RECORD(Env,
               (http_port, clickhouse_uri, redis_uri, redis_db, auth_secret, auth_username, auth_password,
                s3_uri, timezone, tamberl_redis_db, max_deleted_user, msg_take_your_card, msg_already_bound,
                msg_user_not_found, msg_not_within_the_time_period, msg_return_card_ok))

std::string Env::fmt() const {
  Env shown = *this;
  shown.auth_secret = mask;
  shown.auth_password = mask;
  shown.redis_uri = mask_uri_passwords(redis_uri);
  for (auto* uri : {&shown.clickhouse_uri, &shown.s3_uri}) {
    if (*uri) **uri = mask_uri_passwords(**uri);
  }
  return json::debug_string(shown);
}

const Env& EnvCell::get() {
  const auto& loaded = load();
  if (!loaded) throw std::logic_error("configuration read after a failed load: " + loaded.error().message());
  return *loaded;
}

}  // namespace corvane

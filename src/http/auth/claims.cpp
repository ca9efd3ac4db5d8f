#include "http/auth/claims.hpp"

#include <optional>

#include "http/auth/jwt.hpp"
#include "http/structs/auth.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"

namespace corvane::http::auth::claims {
namespace {

constexpr std::string_view bearer_prefix = "Bearer ";
// Token libraries read `exp` as seconds and allow a minute of clock skew. Our `exp` is in
// milliseconds, so this test never refuses one of our tokens; tokens are held to it all
// the same, like everywhere else they are checked.
constexpr std::uint64_t library_leeway_s = 60;

// The part of a token header that is checked: only the algorithm.
struct TokenHeader {
  std::string alg;
};
CORVANE_RECORD(TokenHeader, (alg))

// Header and claims must be JSON objects (not the array form records also read from).
template <typename T>
std::optional<T> read_object(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc || doc->tokens().empty() || doc->tokens().front().tag != json::Tag::ObjectBegin)
    return std::nullopt;
  auto value = json::read<T>(*doc);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool check_with_clock(std::string_view token) {
  const Keys* keys = KEYS.find();
  return keys != nullptr && check_token(token, *keys, runtime::now_ms());
}

}  // namespace

Result<std::string> issue_token(const Keys& keys, std::int64_t now) {
  Claims claims{.exp = static_cast<std::uint64_t>(now) + token_lifetime_ms};
  return jwt::encode_hs256(json::write(claims), keys.signing());
}

Result<std::string> issue_token() {
  const Keys* keys = KEYS.find();
  if (keys == nullptr) return fail(KEYS.not_configured());
  return issue_token(*keys, runtime::now_ms());
}

bool check_token(std::string_view token, const Keys& keys, std::int64_t now) {
  auto decoded = jwt::decode_hs256(token, keys.checking());
  if (!decoded) return false;
  auto header = read_object<TokenHeader>(decoded->header_json);
  if (!header || header->alg != "HS256") return false;
  auto claims = read_object<Claims>(decoded->payload_json);
  if (!claims) return false;
  auto now_unsigned = static_cast<std::uint64_t>(now);
  std::uint64_t now_s = now_unsigned / 1000;
  if (now_s > library_leeway_s && claims->exp < now_s - library_leeway_s) return false;
  return now_unsigned <= claims->exp;
}

bool check_bearer_token(const Headers& headers) {
  auto value = headers.first_text("authorization");
  if (!value || !value->starts_with(bearer_prefix)) return false;
  return check_with_clock(value->substr(bearer_prefix.size()));
}

bool check_query_token(const Query& query) {
  auto jwt = query.find("jwt");
  if (jwt == query.end() || jwt->second.empty()) return false;
  return check_with_clock(jwt->second);
}

}  // namespace corvane::http::auth::claims

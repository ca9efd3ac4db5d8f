#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/auth.hpp"
#include "http/message.hpp"
#include "result.hpp"

// Issuing and checking access tokens: HS256 JSON Web Tokens whose one claim `exp` is in
// epoch milliseconds.
namespace corvane::http::auth::claims {

using Query = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint64_t token_lifetime_ms = 3'600'000;

// A token that expires `token_lifetime_ms` after `now`.
Result<std::string> issue_token(const Keys& keys, std::int64_t now);
// With the keys of KEYS and the clock.
Result<std::string> issue_token();

// True for a token signed with `keys` whose claims read and whose `exp` is not before
// `now`: a token is still good in the millisecond of its `exp`.
bool check_token(std::string_view token, const Keys& keys, std::int64_t now);

// The first `authorization` value, visible ASCII or tab only, "Bearer " and a valid token.
bool check_bearer_token(const Headers& headers);
// The query key "jwt" holding a valid token.
bool check_query_token(const Query& query);

}  // namespace corvane::http::auth::claims

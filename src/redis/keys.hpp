#pragma once

#include <string>
#include <string_view>

// Every Redis key is a prefix, ":" and a fixed name; the prefix is used byte for byte.
namespace corvane::redis {

namespace names {
// Under the service's own prefix (Env field `redis_db`).
inline constexpr std::string_view machine = "machine";
inline constexpr std::string_view user = "user";
inline constexpr std::string_view card = "card";
inline constexpr std::string_view binding = "binding";
inline constexpr std::string_view binding_reverse = "binding_reverse";
inline constexpr std::string_view groups = "groups";
// Under the prefix of the program that writes them (Env field `tamberl_redis_db`); read only.
inline constexpr std::string_view position_data = "position_data";
inline constexpr std::string_view areas = "areas";
inline constexpr std::string_view fences = "fences";
}  // namespace names

std::string key(std::string_view prefix, std::string_view name);

// The module's log lines go under this target.
inline constexpr std::string_view log_target = "corvane::redis";

// The prefix of the service's own keys: the Env field `redis_db`.
std::string_view own_prefix();

}  // namespace corvane::redis

/*
 * Builds key names by joining prefix and name with a colon: "app" and "card" give "app:card".
 */
#include "redis/keys.hpp"

#include "config.hpp"

namespace corvane::redis {

std::string key(std::string_view prefix, std::string_view name) {
  std::string k;
  k.reserve(prefix.size() + 1 + name.size());
  k.append(prefix).append(":").append(name);
  return k;
}

std::string_view own_prefix() {
  return ENV->redis_db;
}

}  // namespace corvane::redis

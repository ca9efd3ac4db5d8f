/*
 * Fills the process-wide token keys, from the configuration or from a given secret.
 */
#include "http/auth.hpp"

#include "config.hpp"

namespace corvane::http::auth {

void init_jwt_keys() {
  init_jwt_keys(ENV->auth_secret);
}

void init_jwt_keys(std::string_view secret) {
  KEYS.get_or_init([&] { return Keys(secret); });
}

}  // namespace corvane::http::auth

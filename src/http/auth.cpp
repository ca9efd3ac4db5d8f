#include "http/auth.hpp"

#include "config.hpp"

namespace corvane::http::auth {

runtime::OnceCell<Keys> KEYS;

void init_jwt_keys() {
  init_jwt_keys(ENV->auth_secret);
}

void init_jwt_keys(std::string_view secret) {
  KEYS.set(Keys(secret));
}

}  // namespace corvane::http::auth

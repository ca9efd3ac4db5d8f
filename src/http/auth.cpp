#include "http/auth.hpp"

namespace corvane::http::auth {

runtime::OnceCell<Keys> KEYS;

void init_jwt_keys(std::string_view secret) {
  KEYS.set(Keys(secret));
}

}  // namespace corvane::http::auth

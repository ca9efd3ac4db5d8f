#pragma once

#include <string>
#include <string_view>

#include "runtime/global.hpp"

namespace corvane::http::auth {

// The HS256 keys. HMAC is symmetric, so signing and checking use the same secret bytes,
// taken exactly as configured.
class Keys {
 public:
  explicit Keys(std::string_view secret) : secret_(secret) {}

  std::string_view signing() const noexcept { return secret_; }
  std::string_view checking() const noexcept { return secret_; }

 private:
  std::string secret_;
};

// Filled once during start-up, before any route exists; never replaced.
inline constinit runtime::Global<Keys> KEYS{"token keys"};

// Stores the keys made from `auth_secret` of ENV; a second call leaves the first keys in force.
void init_jwt_keys();
void init_jwt_keys(std::string_view secret);

}  // namespace corvane::http::auth

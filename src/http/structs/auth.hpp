#pragma once

#include <cstdint>
#include <string>

#include "http/auth/validate.hpp"
#include "json/record.hpp"

namespace corvane::http::auth::claims {

// The claims of an access token.
struct Claims {
  std::uint64_t exp = 0;  // expiry, epoch milliseconds
};
CORVANE_RECORD(Claims, (exp))

}  // namespace corvane::http::auth::claims

namespace corvane::http::auth::routes {

// The login body; each field is checked as it is read.
struct AuthPayload {
  std::string username;
  std::string password;
};
CORVANE_RECORD(AuthPayload, (username, password))
constexpr auto json_field_readers(const AuthPayload*) {
  return json::field_readers(json::field_reader(&AuthPayload::username, &validate_username),
                             json::field_reader(&AuthPayload::password, &validate_password));
}

struct TokenBody {
  std::string token;
};
CORVANE_RECORD(TokenBody, (token))

}  // namespace corvane::http::auth::routes

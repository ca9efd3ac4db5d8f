#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

// The compact JSON Web Signature form, HS256 only: base64url parts joined by ".".
namespace corvane::http::auth::jwt {

// header "." payload "." signature, the header being {"typ":"JWT","alg":"HS256"}.
Result<std::string> encode_hs256(std::string_view payload_json, std::string_view key);

struct Decoded {
  std::string header_json;
  std::string payload_json;
};

// The decoded header and payload texts when `token` has three base64url parts and its
// signature verifies under `key`; the signatures are compared in constant time. What the
// header and payload say is for the caller to judge.
std::optional<Decoded> decode_hs256(std::string_view token, std::string_view key);

}  // namespace corvane::http::auth::jwt

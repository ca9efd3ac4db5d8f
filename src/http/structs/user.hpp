#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "json/value.hpp"

namespace corvane::http::user {

// A user as stored, one JSON text per user in the hash `user`.
struct User {
  std::optional<std::string> group;
  std::string name;
  std::string card;
  std::string photo1;
  std::string photo2;
  std::string photo3;
  std::optional<std::string> cron;  // the time-period rule
  std::int64_t timestamp = 0;       // last change, epoch milliseconds
  std::string sha256;               // empty for a deleted user
  std::optional<json::Value> extra;
};
CORVANE_RECORD(User, (group, name, card, photo1, photo2, photo3, cron, timestamp, sha256, extra))

// The change time and digest of a stored user, read from the same text.
struct UserBrief {
  std::int64_t timestamp = 0;
  std::string sha256;
};
CORVANE_RECORD(UserBrief, (timestamp, sha256))

// The body that creates or replaces a user.
struct SetUser {
  std::string group;
  std::string name;
  std::string card;
  std::string photo1;
  std::string photo2;
  std::string photo3;
  std::string cron;
  json::Value extra;
};
CORVANE_RECORD(SetUser, (group, name, card, photo1, photo2, photo3, cron, extra))

struct ListUsersQuery {
  std::optional<bool> detail;
  std::optional<bool> binding;
  std::optional<bool> no_deleted;
};
CORVANE_RECORD(ListUsersQuery, (detail, binding, no_deleted))

struct UserDetailQuery {
  std::optional<bool> return_url;
  std::optional<bool> binding;
};
CORVANE_RECORD(UserDetailQuery, (return_url, binding))

}  // namespace corvane::http::user

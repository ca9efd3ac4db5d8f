#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace corvane::redis {

enum class Protocol : std::uint8_t { Resp2 = 2, Resp3 = 3 };

// One server as a Redis URI names it:
// redis[s]://[[user]:password@]host[:port][/database][?protocol=resp2|2|resp3|3]
struct RedisUri {
  bool tls = false;
  std::string host{};
  std::uint16_t port = 6379;
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::int64_t database = 0;
  Protocol protocol = Protocol::Resp2;

  friend bool operator==(const RedisUri&, const RedisUri&) = default;
};

Result<RedisUri> parse_redis_uri(std::string_view text);

// The pieces of a configured URI text, split at every "," and taken as they stand: empty
// pieces count, and the empty text is one empty piece.
std::vector<std::string_view> split_uri_list(std::string_view text);

}  // namespace corvane::redis

#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "redis/conn.hpp"
#include "redis/keys.hpp"
#include "redis/pool.hpp"
#include "redis/resp.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/long_work.hpp"
#include "runtime/seam.hpp"

// The service's Redis commands: SET, GET, HSET, HGET, HGETALL and HDEL on keys of the own
// prefix, and the two lower calls on a borrowed connection.
namespace corvane::redis {

// A field or value: a text as its bytes, an unsigned 64-bit number (a card MAC) as its decimal
// digits.
class Arg {
 public:
  Arg(std::uint64_t number);  // NOLINT(google-explicit-constructor)
  template <typename S>
  requires std::convertible_to<S, std::string_view> Arg(S&& text)
      : bytes_(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& bytes() const noexcept { return bytes_; }

 private:
  std::string bytes_;
};

// Sends one command and waits for its whole reply; a server's error reply becomes a failure
// with the server's text. `begun` as for Link::send.
Task<Result<Reply>> request(RedisConn& conn, Command command, std::function<void()> begun = {});

// The reply decoded as the caller asks: std::optional<std::string>, std::string or Pairs.
template <typename T>
Task<Result<T>> query(RedisConn& conn, Command command) {
  auto reply = co_await request(conn, std::move(command));
  if (!reply) co_return std::move(reply).failure();
  co_return ReplyForm<T>::decode(std::move(*reply));
}

// The reply is dropped once it is known not to be an error.
Task<Status> exec(RedisConn& conn, Command command);

// Each borrows one connection, sends one command on key(own_prefix(), name) and gives the
// connection back; `name` is a fixed name of the key catalogue (redis::names).
Task<Status> set(std::string_view name, Arg value);
Task<Result<std::optional<std::string>>> get(std::string_view name);
Task<Status> hset(std::string_view name, Arg field, Arg value);
Task<Result<std::optional<std::string>>> hget(std::string_view name, Arg field);
Task<Result<Pairs>> hgetall(std::string_view name);
// HGETALL as long work, for a list: it first takes one of the pool's whole reads (see
// Pool::whole_reads); once the reply is in, `work` begins on its size (see LongWork), and the
// reply is taken apart in a long step of it, since a large one takes tens of milliseconds.
// Fails without a command sent, or with the reply dropped, once the work is abandoned.
Task<Result<Pairs>> hgetall(std::string_view name, runtime::LongWork& work);
// Passed by a list that holds its whole read, before it sends the command.
inline runtime::Seam whole_read_seam;
Task<Status> hdel(std::string_view name, Arg field);
// One HDEL with every MAC as a field, in list order. An empty list still sends HDEL with the
// key alone, which Redis refuses, so the call fails.
Task<Status> hdel_many(std::string_view name, std::vector<std::uint64_t> fields);

}  // namespace corvane::redis

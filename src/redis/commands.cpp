/*
 * Builds each command on a key of the own prefix, runs it on a pooled connection and turns the
 * reply into a status or a typed value. Writes go through `exec_keyed` and plain reads through
 * `query_keyed`; both end in `request`, where a server's error reply becomes a failure. The
 * HGETALL for lists takes `read_whole` instead, which limits how many large replies are awaited at
 * once.
 */
#include "redis/commands.hpp"

namespace corvane::redis {
namespace {

Command keyed(std::string_view command, std::string_view name) {
  return std::move(Command(command).arg(key(own_prefix(), name)));
}

// The command is taken by value because the coroutine still needs it after waiting for a
// connection.
Task<Status> exec_keyed(Command command) {
  auto conn = co_await get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await exec(**conn, std::move(command));
}

Error abandoned() {
  return Error(std::string(runtime::LongWork::abandoned_text));
}

// The place is held from before the command is sent until its reply begins to arrive (or
// fails): the call is made on the link's strand before this task resumes, so the guard is
// never touched by two threads at once. A list whose requester leaves while it waits for a
// place, or holds one, sends nothing.
Task<Result<Reply>> read_whole(std::string_view name, const runtime::Requester* requester) {
  Pool* pool = REDIS_POOL.find();
  if (pool == nullptr) co_return fail(REDIS_POOL.not_configured());
  if (requester != nullptr) requester->watch();
  // The place comes before the connection, so a list waiting its turn keeps no pooled connection
  // from other commands.
  auto place = co_await pool->whole_reads().acquire(1, requester);
  co_await whole_read_seam.pass();
  if (requester != nullptr && requester->gone()) co_return fail(abandoned());
  auto conn = co_await pool->get();
  if (!conn) co_return std::move(conn).failure();
  // Capturing `place` by reference holds because this coroutine's frame lives until the request
  // ends.
  co_return co_await request(**conn, keyed("HGETALL", name), [&place] { place.release(); });
}

template <typename T>
Task<Result<T>> query_keyed(Command command) {
  auto conn = co_await get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await query<T>(**conn, std::move(command));
}

}  // namespace

// The number 42 becomes the two bytes "42", so it names the same hash field as the text "42".
Arg::Arg(std::uint64_t number) : bytes_(std::to_string(number)) {}

Task<Result<Reply>> request(RedisConn& conn, Command command, std::function<void()> begun) {
  auto reply = co_await conn.send(command, std::move(begun));
  if (reply && reply->is_error()) co_return fail(std::move(reply->text));
  co_return reply;
}

Task<Status> exec(RedisConn& conn, Command command) {
  auto reply = co_await request(conn, std::move(command));
  if (!reply) co_return std::move(reply).failure();
  co_return Status();
}

// Not a coroutine: the command is put together at the call, not when the task is first awaited.
Task<Status> set(std::string_view name, Arg value) {
  return exec_keyed(std::move(keyed("SET", name).arg(value.bytes())));
}

Task<Result<std::optional<std::string>>> get(std::string_view name) {
  return query_keyed<std::optional<std::string>>(keyed("GET", name));
}

Task<Status> hset(std::string_view name, Arg field, Arg value) {
  return exec_keyed(std::move(keyed("HSET", name).arg(field.bytes()).arg(value.bytes())));
}

Task<Result<std::optional<std::string>>> hget(std::string_view name, Arg field) {
  return query_keyed<std::optional<std::string>>(std::move(keyed("HGET", name).arg(field.bytes())));
}

Task<Result<Pairs>> hgetall(std::string_view name) {
  return query_keyed<Pairs>(keyed("HGETALL", name));
}

Task<Result<Pairs>> hgetall(std::string_view name, runtime::LongWork& work) {
  auto reply = co_await read_whole(name, work.requester());
  if (!reply) co_return std::move(reply).failure();
  // The size is measured before the long step moves the reply's contents out.
  if (!co_await work.begin(text_size(*reply))) co_return fail(abandoned());
  co_return work.run_long_step([&] { return to_pairs(std::move(*reply)); });
}

Task<Status> hdel(std::string_view name, Arg field) {
  return exec_keyed(std::move(keyed("HDEL", name).arg(field.bytes())));
}

Task<Status> hdel_many(std::string_view name, std::vector<std::uint64_t> fields) {
  auto command = keyed("HDEL", name);
  for (auto field : fields) command.arg(field);
  return exec_keyed(std::move(command));
}

}  // namespace corvane::redis

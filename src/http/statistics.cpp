/*
 * Counts online users by joining three Redis hashes in memory: a user leads to a card mac, the mac
 * to a position, and the position's stamp is held against a threshold. The handler reads the
 * inputs one after another, then passes them to onlines, which works on them without further
 * reads. Only the user hash is essential: if it cannot be read the answer is 500, while a failure
 * in another read leaves that input empty. Counting and JSON writing run together as one step
 * under LongWork.
 */
#include "http/statistics.hpp"

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.hpp"
#include "http/card.hpp"
#include "http/extract.hpp"
#include "http/to_response.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "runtime/clock.hpp"

namespace corvane::http::statistics {
namespace {

constexpr std::string_view log_target = "corvane::http::statistics";

// One command on a key of the second prefix, made when called.
redis::Command on_second_prefix(std::string_view command, std::string_view name) {
  return std::move(redis::Command(command).arg(redis::key(ENV->tamberl_redis_db, name)));
}

// The connection stays in this coroutine's frame until the query is done; failing to get one is
// returned to the caller as a failed result.
template <typename T>
Task<Result<T>> query_pooled(redis::Command command) {
  auto conn = co_await redis::get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await redis::query<T>(**conn, std::move(command));
}

// A failed read, an absent key and text that does not convert all end in the same empty map, so a
// caller cannot tell them apart.
Task<IdMap> id_map(Task<Result<std::optional<std::string>>> read) {
  auto text = co_await std::move(read);
  IdMap map;
  if (!text || !*text) co_return map;
  auto elements = json::read<std::vector<IdValue>>(**text);
  if (!elements) co_return map;
  for (auto& element : *elements) map.insert_or_assign(element.id, std::move(element.rest));
  co_return map;
}

// A failed read counts as an empty hash.
Task<redis::Pairs> read_or_empty(Task<Result<redis::Pairs>> read) {
  auto pairs = co_await std::move(read);
  co_return pairs ? std::move(*pairs) : redis::Pairs();
}

json::Object counts_json(const Counter& counter, const IdMap& names) {
  std::vector<json::Member> members;
  members.reserve(counter.size());
  for (const auto& [id, count] : counter) {
    // Stays null when the id is not listed or its element has no "name".
    json::Value name;
    if (auto entry = names.find(id); entry != names.end()) {
      if (const json::Value* found = entry->second.find("name")) name = *found;
    }
    members.push_back({std::to_string(id), json::Object{{"count", count}, {"name", std::move(name)}}});
  }
  // The counter runs in number order, 2 before 10, but as text "10" comes before "2", so the
  // members cannot be taken as sorted.
  return json::Object::from_unsorted(std::move(members));
}

// Every listed id, and 0, appear even where nobody is.
Counter seeded_counter(const IdMap& listed) {
  Counter counter{{0, 0}};
  // emplace leaves an existing entry alone, so a list that itself holds 0 changes nothing.
  for (const auto& entry : listed) counter.emplace(entry.first, 0);
  return counter;
}

}  // namespace

// Not a coroutine itself: the command is built from the name before this returns, and only the
// reading waits to be awaited.
Task<IdMap> get_json(std::string_view name) {
  return id_map(query_pooled<std::optional<std::string>>(on_second_prefix("GET", name)));
}

json::Object area_counts_json(const Counter& counter, const IdMap& areas) {
  return counts_json(counter, areas);
}

json::Object fence_counts_json(const Counter& counter, const IdMap& fences) {
  return counts_json(counter, fences);
}

std::int64_t online_threshold(std::int64_t now_ms, std::int64_t lifetime_s) {
  // The product can pass 64 bits, so the sum is done in 128 and then clamped. With now_ms 100000
  // and lifetime_s 60 the result is 40000; a huge lifetime stops at the minimum, and a negative
  // one puts the threshold after now.
  __extension__ using Wide = __int128;
  constexpr Wide min = std::numeric_limits<std::int64_t>::min();
  constexpr Wide max = std::numeric_limits<std::int64_t>::max();
  const Wide threshold = Wide{now_ms} - Wide{lifetime_s} * 1000;
  return static_cast<std::int64_t>(threshold < min ? min : threshold > max ? max : threshold);
}

json::Value onlines(const Inputs& inputs, std::int64_t threshold) {
  // The keys are views into the binding pairs, so the inputs must stay unchanged while this map is
  // in use.
  std::unordered_map<std::string_view, std::uint64_t> cards;
  cards.reserve(inputs.bindings.size());
  for (const auto& [user_id, value] : inputs.bindings) {
    if (auto mac = card::parse_mac(value)) cards.insert_or_assign(user_id, *mac);
  }
  std::unordered_map<std::uint64_t, PositionData> positions;
  positions.reserve(inputs.positions.size());
  for (const auto& [field, value] : inputs.positions) {
    auto mac = card::parse_mac(field);
    if (!mac) continue;
    auto position = json::read<PositionData>(value);
    if (position) positions.insert_or_assign(*mac, *position);
  }

  Counter areas = seeded_counter(inputs.areas);
  Counter fences = seeded_counter(inputs.fences);
  std::uint64_t online = 0;
  for (const auto& entry : inputs.users) {
    auto card = cards.find(entry.first);
    if (card == cards.end()) continue;
    auto position = positions.find(card->second);
    // A stamp equal to the threshold is already too old: with threshold 40000, 40000 is offline
    // and 40001 online.
    if (position == positions.end() || position->second.ts <= threshold) continue;
    ++online;
    // An id missing from the list gets its entry here, so it still shows up in the answer, with a
    // null name.
    ++areas[position->second.area];
    ++fences[position->second.fence];
  }
  // Every field counts, deleted users' tombstones included.
  const std::uint64_t total = inputs.users.size();
  // Each user field adds at most one to online, so the subtraction cannot go below zero.
  return json::Object{{"areas", area_counts_json(areas, inputs.areas)},
                      {"fences", fence_counts_json(fences, inputs.fences)},
                      {"offline", total - online},
                      {"online", online},
                      {"total", total}};
}

Task<Response> statistics_onlines(Request& request) {
  auto query = http::query<OnlinesQuery>(request);
  if (!query) co_return std::move(query).error();
  auto users = co_await redis::hgetall(redis::names::user);
  if (!users) {
    log::error(log_target, "{}", users.error().message());
    co_return Response::empty(500);
  }
  const std::int64_t threshold = online_threshold(runtime::now_ms(), query->lifetime_s);
  Inputs inputs;
  inputs.users = std::move(*users);
  // If this read or the next fails, the request still succeeds, with nobody online.
  inputs.bindings = co_await read_or_empty(redis::hgetall(redis::names::binding));
  inputs.positions = co_await read_or_empty(
      query_pooled<redis::Pairs>(on_second_prefix("HGETALL", redis::names::position_data)));
  inputs.areas = co_await get_json(redis::names::areas);
  inputs.fences = co_await get_json(redis::names::fences);
  runtime::LongWork work(request.requester);
  const bool begun = co_await work.begin(redis::text_size(inputs.users) + redis::text_size(inputs.bindings) +
                                         redis::text_size(inputs.positions));
  if (!begun) co_return to_response::abandoned();
  // Reading every position is long for a large fleet: a step long in itself.
  std::string body;
  work.run_long_step([&] { json::write_value(body, onlines(inputs, threshold)); });
  co_return co_await to_response::to_response(std::move(body), request.headers, work);
}

}  // namespace corvane::http::statistics

#include "http/card.hpp"

#include <algorithm>
#include <charconv>

#include "http/auth/check_auth.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/to_response.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "runtime/clock.hpp"
#include "runtime/global.hpp"
#include "runtime/keyed_mutex.hpp"

namespace corvane::http::card {
namespace {

constexpr std::string_view log_target = "corvane::http::card";

// Every writer of a card holds its mac's lock from its read to its write (a delete, for its
// delete), so none undoes another's change made in between.
constinit runtime::Global<runtime::KeyedMutex<std::uint64_t>> CARD_LOCKS{"card locks"};

using CardLocks = std::vector<runtime::KeyedMutex<std::uint64_t>::Guard>;

// The one way card locks are taken. Several are taken in ascending mac order, each once, so
// two writers that hold some and wait for more never wait for each other in a ring.
Task<CardLocks> lock_cards(std::vector<std::uint64_t> macs) {
  std::sort(macs.begin(), macs.end());
  macs.erase(std::unique(macs.begin(), macs.end()), macs.end());
  co_await card_lock_seam.pass();
  auto& locks = CARD_LOCKS.get_or_init([] { return runtime::KeyedMutex<std::uint64_t>(); });
  CardLocks held;
  held.reserve(macs.size());
  for (std::uint64_t mac : macs) held.push_back(co_await locks.lock(mac));
  co_return held;
}

Task<CardLocks> lock_card(std::uint64_t mac) {
  return lock_cards(std::vector<std::uint64_t>{mac});
}

enum class Unreadable { Fails, CountsAsNone };

struct Stored {
  std::optional<std::string> text;
  std::optional<Card> card;  // none when no text is stored, or it counts as none
};

// The stored card; a failed read is an error, and so is a text that does not read as a
// Card unless it counts as none.
Task<Result<Stored>> stored_card(std::uint64_t mac, Unreadable unreadable) {
  auto text = co_await redis::hget(redis::names::card, mac);
  if (!text) co_return std::move(text).failure();
  Stored stored{std::move(*text), std::nullopt};
  if (!stored.text) co_return stored;
  auto card = json::read<Card>(*stored.text);
  if (card) {
    stored.card.emplace(std::move(*card));
  } else if (unreadable == Unreadable::Fails) {
    co_return std::move(card).failure();
  }
  co_return stored;
}

Task<Status> write_card(std::uint64_t mac, std::string text) {
  co_return co_await redis::hset(redis::names::card, mac, std::move(text));
}

}  // namespace

std::optional<std::uint64_t> parse_mac(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t mac = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, mac);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return mac;
}

Card reported_card(std::optional<Card> stored, std::uint64_t mac, std::uint8_t battery,
                   std::optional<std::int64_t> reported_at, std::int64_t now) {
  if (!stored) {
    return Card{.group = {},
                .mac = mac,
                .battery = battery,
                .timestamp = reported_at.value_or(now),
                .extra = json::Value::object()};
  }
  stored->battery = battery;
  stored->timestamp = reported_at ? std::max(stored->timestamp, *reported_at) : now;
  return std::move(*stored);
}

Card operator_card(SetCard item, std::optional<Card> stored, std::int64_t now) {
  if (!stored) {
    return Card{.group = std::move(item.group),
                .mac = item.mac,
                .battery = std::nullopt,
                .timestamp = now,
                .extra = item.extra ? std::move(*item.extra) : json::Value::object()};
  }
  stored->group = std::move(item.group);
  stored->mac = item.mac;
  stored->timestamp = now;
  if (item.extra) stored->extra = std::move(*item.extra);
  return std::move(*stored);
}

std::string join_cards(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::size_t size = 2 + entries.size();
  for (const auto& entry : entries) size += entry.second.size();
  std::string body;
  body.reserve(size);
  body += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) body += ',';
    body += entries[i].second;
  }
  body += ']';
  return body;
}

Task<Status> set_card(Card card) {
  const std::uint64_t mac = card.mac;
  co_return co_await write_card(mac, json::write(card));
}

Task<Status> upsert_card(std::uint64_t mac, std::uint8_t battery, std::optional<std::int64_t> reported_at) {
  auto locks = co_await lock_card(mac);
  auto stored = co_await stored_card(mac, Unreadable::Fails);
  if (!stored) co_return std::move(stored).failure();
  Card card = reported_card(std::move(stored->card), mac, battery, reported_at, runtime::now_ms());
  std::string text = json::write(card);
  // A copy pass mostly finds what the last one wrote; writing it again would change nothing.
  if (text == stored->text) co_return Status();
  co_await report_write_seam.pass();
  co_return co_await write_card(card.mac, std::move(text));
}

Task<Response> list_cards(Request& request) {
  runtime::LongWork work(request.requester);
  auto entries = co_await redis::hgetall(redis::names::card, work);
  if (!entries) co_return to_response::failed_read(log_target, entries.error(), work);
  co_return co_await to_response::to_response(join_cards(*entries), request.headers, work);
}

Task<Response> upsert_cards(Request& request) {
  auto items = json_body<std::vector<SetCard>>(request);
  if (!items) co_return std::move(items).error();
  std::uint64_t created = 0;
  std::uint64_t updated = 0;
  for (auto& item : *items) {
    auto locks = co_await lock_card(item.mac);
    // A stored text that does not read is replaced by a fresh record.
    auto stored = co_await stored_card(item.mac, Unreadable::CountsAsNone);
    if (!stored) {
      log::error(log_target, "{}", stored.error().message());
      co_return Response::empty(400);
    }
    const bool update = stored->card.has_value();
    auto written =
        co_await set_card(operator_card(std::move(item), std::move(stored->card), runtime::now_ms()));
    if (!written) {
      log::error(log_target, "{}", written.error().message());
      co_return Response::empty(400);
    }
    ++(update ? updated : created);
  }
  json::Object counts;
  counts.insert_or_assign("created_count", created);
  counts.insert_or_assign("updated_count", updated);
  std::string body;
  json::write_value(body, json::Value(std::move(counts)));
  co_return Response::json(200, std::move(body));
}

Task<Response> delete_cards(Request& request) {
  auto macs = json_body<std::vector<std::uint64_t>>(request);
  if (!macs) co_return std::move(macs).error();
  // Whatever the store does, the answer is the same; an empty list would only be refused.
  if (macs->empty()) co_return Response::empty(204);
  auto locks = co_await lock_cards(*macs);
  (void)co_await redis::hdel_many(redis::names::card, std::move(*macs));
  co_return Response::empty(204);
}

Router routes(Router router) {
  router.route("/cards",
               get(list_cards).put(upsert_cards).del(delete_cards).layer(auth::check_auth::check_auth));
  return router;
}

}  // namespace corvane::http::card

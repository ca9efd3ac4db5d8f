/*
 * Keeps the pairing of users and cards in two Redis hashes, user id to mac and mac to user id, and
 * serves the routes that list, set and delete pairs. Changes to the hashes are made under one lock
 * shared by the whole process, while plain reads do not take it. A completed change notifies the
 * web listeners and yields a Change, from which the history row is written after the lock is
 * released.
 */
#include "http/binding.hpp"

#include "http/auth/check_auth.hpp"
#include "http/card.hpp"
#include "http/extract.hpp"
#include "http/record_writer.hpp"
#include "http/router.hpp"
#include "http/structs/binding.hpp"
#include "http/user/store.hpp"
#include "http/web_sse.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "runtime/clock.hpp"
#include "runtime/global.hpp"
#include "runtime/keyed_mutex.hpp"

namespace corvane::http::binding {
namespace {

constexpr std::string_view log_target = "corvane::http::binding";

constinit runtime::Global<runtime::AsyncMutex> CHANGE_LOCK{"binding change lock"};

// The mutex is made on first use, and later calls return the same one, so changes wait for each
// other.
runtime::AsyncMutex& change_lock() {
  return CHANGE_LOCK.get_or_init([] { return runtime::AsyncMutex(); });
}

// What a change did to the store, for the history row written once the lock is let go.
struct Change {
  std::string kind;  // "Set" or "Del"
  std::string user_id;
  // For a "Del" this is the mac that was removed, not the 0 a caller may have sent to ask for the
  // unbind.
  std::uint64_t mac = 0;
  std::int64_t ts = 0;  // the row's time
};

// A change just made, its lock still held. A row's own time is taken here rather than when the
// row is written, so the times of rows follow the order in which their changes were made.
Change made(std::string kind, std::string user_id, std::uint64_t mac, std::optional<std::int64_t> time) {
  return Change{.kind = std::move(kind),
                .user_id = std::move(user_id),
                .mac = mac,
                .ts = time.value_or(runtime::now_ms())};
}

// A refusal such as CardUsed is a normal outcome with no change; failures of Redis travel in the
// Result around it.
struct Outcome {
  BindingResult result = BindingResult::Ok;
  std::optional<Change> change;  // none when nothing changed
};

Outcome unchanged(BindingResult result) {
  return Outcome{result, std::nullopt};
}

// A mac of 0 tells the listeners that the user no longer has a card.
void notify(std::string user_id, std::uint64_t mac) {
  json::Map<std::uint64_t> bindings;
  bindings.emplace(std::move(user_id), mac);
  web_sse::notify_bindings_updated(std::move(bindings));
}

// Call with the change lock held and after checking that both the user and the card are free,
// since hset replaces an existing entry.
Task<Result<Change>> write_binding(std::string user_id, std::uint64_t mac, std::optional<std::int64_t> time) {
  if (auto set = co_await redis::hset(redis::names::binding, user_id, mac); !set)
    co_return std::move(set).failure();
  if (auto set = co_await redis::hset(redis::names::binding_reverse, mac, user_id); !set) {
    co_return std::move(set).failure();
  }
  // Sent after both writes, so a failed one is not announced. It works on a copy of `user_id`,
  // which the next line moves away.
  notify(user_id, mac);
  co_return made("Set", std::move(user_id), mac, time);
}

// Deleting entries that are not there is no failure: the notice and the row follow all the same.
Task<Result<Change>> remove_binding(std::string user_id, std::uint64_t mac,
                                    std::optional<std::int64_t> time) {
  if (auto del = co_await redis::hdel(redis::names::binding, user_id); !del)
    co_return std::move(del).failure();
  if (auto del = co_await redis::hdel(redis::names::binding_reverse, mac); !del)
    co_return std::move(del).failure();
  notify(user_id, 0);
  co_return made("Del", std::move(user_id), mac, time);
}

// Takes the lock for a caller that names both user and mac and needs no lookup. remove_binding
// does not lock by itself because its other callers already hold the lock.
Task<Result<Change>> remove_binding_alone(std::string user_id, std::uint64_t mac,
                                          std::optional<std::int64_t> time) {
  auto lock = co_await change_lock().lock();
  co_return co_await remove_binding(std::move(user_id), mac, time);
}

// Looks up and writes within one hold of the lock, so that no other change in this process can
// come between the check and the write. A mac of 0 asks for an unbind, any other value for a bind.
Task<Result<Outcome>> change_binding(std::string user_id, std::uint64_t mac,
                                     std::optional<std::int64_t> time) {
  auto lock = co_await change_lock().lock();
  auto held = co_await redis::hget(redis::names::binding, user_id);
  if (!held) co_return std::move(held).failure();
  if (mac == 0) {
    if (!*held) co_return unchanged(BindingResult::NotBound);
    // The request carried only 0, so the key to delete from the reverse hash has to come from the
    // stored text. If that does not parse, nothing is deleted.
    auto held_mac = card::parse_mac(**held);
    if (!held_mac) co_return unchanged(BindingResult::InternalError);
    auto removed = co_await remove_binding(std::move(user_id), *held_mac, time);
    if (!removed) co_return std::move(removed).failure();
    co_return Outcome{BindingResult::Ok, std::move(*removed)};
  }
  // A user who has a card must be unbound first, even when the same mac is sent again.
  if (*held) co_return unchanged(BindingResult::AlreadyBound);
  // The reverse hash tells whether the card is taken without a scan of all bindings. If user "7"
  // holds mac 42, binding "8" to 42 finds owner "7" and ends as CardUsed.
  auto owner = co_await redis::hget(redis::names::binding_reverse, mac);
  if (!owner) co_return std::move(owner).failure();
  if (*owner) co_return unchanged(BindingResult::CardUsed);
  auto written = co_await write_binding(std::move(user_id), mac, time);
  if (!written) co_return std::move(written).failure();
  co_return Outcome{BindingResult::Ok, std::move(*written)};
}

// Runs without the change lock, so writing the row does not hold up other changes; its time was
// already fixed in `change.ts`.
Task<void> record_change(Change change, std::string user_name, std::string agent, std::string agent_id) {
  co_await history_row_seam.pass();
  // Built apart from the co_await: g++ 12 destroys an aggregate temporary of a co_await
  // operand twice.
  record::Record row{.kind = std::move(change.kind),
                     .mac = change.mac,
                     .user_id = std::move(change.user_id),
                     .user_name = std::move(user_name),
                     .agent = std::move(agent),
                     .agent_id = std::move(agent_id),
                     .ts = change.ts};
  co_await record::insert_card_binding_record(std::move(row));
}

// The removed binding together with its owner's name, which the history row needs and a caller
// that knows only the mac cannot supply.
struct Unbound {
  Change change;
  std::string user_name;
};

Task<Result<std::optional<Unbound>>> unbind_stored_owner(std::string mac_text,
                                                         std::optional<std::int64_t> time) {
  auto lock = co_await change_lock().lock();
  auto owner = co_await redis::hget(redis::names::binding_reverse, mac_text);
  if (!owner) co_return std::move(owner).failure();
  if (!*owner) co_return std::nullopt;
  // Parsed only once an owner is found: a text that is not a number and has no entry counts as not
  // bound, not as a failure.
  auto mac = read_mac(mac_text);
  if (!mac) co_return std::move(mac).failure();
  auto user = co_await user::get_user(**owner);
  // The user is loaded before anything is deleted, so if that yields no user the binding stays as
  // it was.
  if (!user || !*user) co_return std::nullopt;
  auto removed = co_await remove_binding(std::move(**owner), *mac, time);
  if (!removed) co_return std::move(removed).failure();
  co_return Unbound{.change = std::move(*removed), .user_name = std::move((*user)->name)};
}

// Serves both result containers, reserving space only where the type offers it. An entry whose mac
// does not parse is left out instead of failing the whole read.
template <typename Bindings>
Task<Result<Bindings>> read_bindings() {
  auto entries = co_await redis::hgetall(redis::names::binding);
  if (!entries) co_return std::move(entries).failure();
  Bindings bindings;
  if constexpr (requires { bindings.reserve(entries->size()); }) bindings.reserve(entries->size());
  for (auto& [user_id, text] : *entries) {
    if (auto mac = card::parse_mac(text)) bindings.insert_or_assign(std::move(user_id), *mac);
  }
  co_return bindings;
}

}  // namespace

// parse_mac decides what is valid; the rest only picks the message for a text it refused. "12a"
// and a lone "+" are reported as an invalid digit, twenty nines as too large.
Result<std::uint64_t> read_mac(std::string_view text) {
  if (auto mac = card::parse_mac(text)) return *mac;
  if (text.empty()) return fail("integer read error: empty text");
  const std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  const bool only_digits =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  return fail(only_digits ? "integer read error: value too large" : "integer read error: invalid digit");
}

Task<Result<BindingResult>> bind_card(std::optional<std::int64_t> time, std::string user_id,
                                      std::uint64_t mac, std::string user_name, std::string agent,
                                      std::string agent_id) {
  // An unbind asked through the mac 0 is recorded at its own time.
  if (mac == 0) time.reset();
  auto outcome = co_await change_binding(std::move(user_id), mac, time);
  if (!outcome) co_return std::move(outcome).failure();
  // Refused requests carry no change and so leave no history row.
  if (outcome->change) {
    co_await record_change(std::move(*outcome->change), std::move(user_name), std::move(agent),
                           std::move(agent_id));
  }
  co_return outcome->result;
}

// Deletes the pair exactly as given, whereas bind_card with mac 0 first looks up the card the user
// holds.
Task<Status> unbind_card(std::optional<std::int64_t> time, std::string user_id, std::uint64_t mac,
                         std::string user_name, std::string agent, std::string agent_id) {
  auto removed = co_await remove_binding_alone(std::move(user_id), mac, time);
  if (!removed) co_return std::move(removed).failure();
  co_await record_change(std::move(*removed), std::move(user_name), std::move(agent), std::move(agent_id));
  co_return Status();
}

// Gives the ids of the users unbound: one or none, as the reverse hash names a single owner for
// each mac.
Task<Result<std::vector<std::string>>> unbind_card_by_mac(std::optional<std::int64_t> time, std::string agent,
                                                          std::string agent_id, std::string mac) {
  auto unbound = co_await unbind_stored_owner(std::move(mac), time);
  if (!unbound) co_return std::move(unbound).failure();
  std::vector<std::string> users;
  if (!*unbound) co_return users;
  // Copied out first, because the change is moved into the history row next.
  users.push_back((*unbound)->change.user_id);
  co_await record_change(std::move((*unbound)->change), std::move((*unbound)->user_name), std::move(agent),
                         std::move(agent_id));
  co_return users;
}

Task<Result<std::optional<std::uint64_t>>> get_binding(std::string user_id) {
  auto held = co_await redis::hget(redis::names::binding, user_id);
  if (!held) co_return std::move(held).failure();
  if (!*held) co_return std::nullopt;
  // An empty result thus means either no binding or a stored text that does not parse.
  co_return card::parse_mac(**held);
}

Task<Result<json::Map<std::uint64_t>>> get_bindings() {
  co_return co_await read_bindings<json::Map<std::uint64_t>>();
}

Task<Result<CardsByUser>> get_cards_by_user() {
  co_return co_await read_bindings<CardsByUser>();
}

Task<Response> list_bindings(Request&) {
  auto bindings = co_await get_bindings();
  if (!bindings) {
    log::error(log_target, "{}", bindings.error().message());
    co_return Response::empty(500);
  }
  co_return Response::json(200, json::write(*bindings));
}

// Entries are handled one by one, each under its own hold of the lock, so an unbind that comes
// earlier frees its card for a later entry. A failed entry does not stop the rest: the reply is
// 200, with a result under each user id.
Task<Response> set_bindings(Request& request) {
  auto body = json_body<SetBindingPayload>(request);
  if (!body) co_return std::move(body).error();
  json::Map<BindingResult> results;
  for (auto& [user_id, mac] : body->bindings) {
    auto user = co_await user::get_user(user_id);
    if (!user || !*user) {
      results.insert_or_assign(user_id, BindingResult::NotFound);
      continue;
    }
    auto bound =
        co_await bind_card(std::nullopt, user_id, mac, std::move((*user)->name), body->agent, body->agent_id);
    // The reason goes to the log only; the client sees InternalError for that user.
    if (!bound) log::error(log_target, "{}", bound.error().message());
    results.insert_or_assign(user_id, bound ? *bound : BindingResult::InternalError);
  }
  co_return Response::json(200, json::write(results));
}

Task<Response> del_bindings_handler(Request& request) {
  auto body = json_body<DelBindingPayload>(request);
  if (!body) co_return std::move(body).error();
  std::vector<std::string> unbound;
  for (std::uint64_t mac : body->macs) {
    auto users = co_await unbind_card_by_mac(std::nullopt, body->agent, body->agent_id, std::to_string(mac));
    // Only successful calls add to the reply; after a failed one the loop goes on with the next
    // mac.
    if (users) unbound.insert(unbound.end(), users->begin(), users->end());
  }
  co_return Response::json(200, json::write(unbound));
}

Router routes(Router router) {
  // The layer is applied before merging, so the token check covers these three methods and not the
  // routes already in `router`.
  return std::move(router).merge(
      Router()
          .route("/bindings", get(list_bindings).put(set_bindings).del(del_bindings_handler))
          .route_layer(auth::check_auth::check_auth));
}

}  // namespace corvane::http::binding

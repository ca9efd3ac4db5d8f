/*
 * Carries machine reports into the card bindings, the stored users and their photo objects. A
 * return frees the card, messages the users it was bound to and then updates the slot through
 * `change_machine`. Offline records replay rents and returns with their own timestamps. A user
 * list is compared with the stored users, and newer entries go through `store_reported_user` to be
 * saved or deleted.
 */
#include "http/machines/reports.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>

#include "config.hpp"
#include "http/binding.hpp"
#include "http/machines.hpp"
#include "http/sse.hpp"
#include "http/structs_save_card.hpp"
#include "http/user/store.hpp"
#include "http/web_sse.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "runtime/clock.hpp"
#include "s3/store.hpp"
#include "text/base64.hpp"

namespace corvane::http::machines {
namespace {

constexpr std::string_view log_target = "corvane::http::machines";
constexpr std::string_view machine_agent = "Machine";
constexpr std::uint32_t return_message_color = 0xCC4CAF50;

// The stored users by id; a text that does not read is logged and counts as not stored.
json::Map<user::User> read_users(std::vector<std::pair<std::string, std::string>> entries) {
  // An entry left out here looks new to `handle_users`, so a report of that user goes to the store
  // whatever its timestamp.
  json::Map<user::User> users;
  for (auto& [id, text] : entries) {
    auto user = json::read<user::User>(text);
    if (!user) {
      log::error(log_target, "{}", user.error().message());
      continue;
    }
    users.insert_or_assign(std::move(id), std::move(*user));
  }
  return users;
}

// The optional fields a report leaves out take the stored user's, else their empty forms.
void fill_from(user::User& reported, const user::User* stored) {
  // An empty string that the report does give counts as given and stays. With `group` absent and
  // "staff" stored the result is "staff"; with no stored user it is the empty string.
  auto pick = [](std::optional<std::string>& field, const std::optional<std::string>* kept) {
    if (!field) field = kept != nullptr && *kept ? **kept : std::string();
  };
  pick(reported.group, stored != nullptr ? &stored->group : nullptr);
  pick(reported.cron, stored != nullptr ? &stored->cron : nullptr);
  if (!reported.extra)
    reported.extra = stored != nullptr && stored->extra ? *stored->extra : json::Value::object();
}

Task<Result<user::User>> store_reported_user(user::User reported, std::string id) {
  // An empty digest or name marks a deletion, so such a report never reaches the save.
  if (reported.sha256.empty() || reported.name.empty())
    co_return co_await delete_reported_user(std::move(id));
  co_return co_await save_reported_user(std::move(reported), std::move(id));
}

}  // namespace

Task<Status> handle_return(structs::SlotData data) {
  co_await structs::save_card(data.slot);
  auto unbound = co_await binding::unbind_card_by_mac(std::nullopt, std::string(machine_agent), data.serial,
                                                      data.slot.serial);
  // A failed unbind only suppresses the messages, as does an empty configured text; the handling
  // goes on to the slot either way.
  if (unbound && !ENV->msg_return_card_ok.empty()) {
    for (std::string& user_id : *unbound) {
      sse::send_message(structs::Message{.machine = data.serial,
                                         .user_id = std::move(user_id),
                                         .message = ENV->msg_return_card_ok,
                                         .color = return_message_color});
    }
  }
  const std::int64_t now = runtime::now_ms();
  const structs::SlotInfo& slot = data.slot;
  // Captures by reference: `slot` and `now` belong to this coroutine's frame, which stays alive
  // while `change_machine` is awaited below.
  std::function<void(structs::MachineData&)> returned = [&](structs::MachineData& record) {
    set_slot(record, slot.index, structs::CardInfo{.serial = slot.serial, .battery = slot.battery}, now);
  };
  auto changed = co_await change_machine(data.serial, std::move(returned));
  // A false inside `changed` means that no record is stored for the machine, and still counts as
  // success.
  if (!changed) co_return std::move(changed).failure();
  co_return Status();
}

Task<Status> handle_offline_records(structs::OfflineRecordsData data) {
  for (structs::OfflineRecord& record : data.records) {
    // Every action other than "rent" is taken as a return. The unbind's result is dropped, so a
    // failure there does not stop the records after it.
    if (record.action != "rent") {
      (void)co_await binding::unbind_card_by_mac(record.timestamp, std::string(machine_agent), data.serial,
                                                 std::move(record.card));
      continue;
    }
    // A deleted user is kept as a tombstone, and may no more take a card than an unknown one.
    auto user = co_await user::get_user(record.user_id);
    if (!user || !*user || user::is_tombstone(**user)) continue;
    auto mac = binding::read_mac(record.card);
    if (!mac) co_return std::move(mac).failure();
    (void)co_await binding::bind_card(record.timestamp, std::move(record.user_id), *mac,
                                      std::move((*user)->name), std::string(machine_agent), data.serial);
  }
  co_return Status();
}

Task<Status> handle_users(structs::UsersData data) {
  log::debug(log_target, "update users: {}", json::debug_string(data));
  auto entries = co_await redis::hgetall(redis::names::user);
  if (!entries) co_return std::move(entries).failure();
  const json::Map<user::User> stored = read_users(std::move(*entries));
  json::Map<user::UserBrief> changed;
  for (auto& [id, reported] : data.users) {
    auto found = stored.find(id);
    const user::User* kept = found != stored.end() ? &found->second : nullptr;
    fill_from(reported, kept);
    // Equal digests mean there is nothing to write or sync, whatever the timestamps say.
    if (kept != nullptr && reported.sha256 == kept->sha256) continue;
    // The stored user wins a tie as well: with 200 stored, a report at 150 or 200 writes nothing
    // and the brief carries the stored time and digest, while one at 250 is written.
    if (kept != nullptr && kept->timestamp >= reported.timestamp) {
      changed.insert_or_assign(id, user::UserBrief{.timestamp = kept->timestamp, .sha256 = kept->sha256});
      continue;
    }
    // Must come before the next call, which moves `reported` away.
    changed.insert_or_assign(id, user::UserBrief{.timestamp = reported.timestamp, .sha256 = reported.sha256});
    auto written = co_await store_reported_user(std::move(reported), id);
    if (!written) co_return std::move(written).failure();
  }
  if (!changed.empty()) sse::sync_users(std::nullopt, std::move(changed));
  co_return Status();
}

Task<Result<user::User>> save_reported_user(user::User user, std::string id) {
  auto lock = co_await user::lock_user(id);
  // Pointers into `user`, so replacing a photo below changes the record that is written at the
  // end.
  const std::array<std::string*, 3> photos = {&user.photo1, &user.photo2, &user.photo3};
  for (int slot = 1; slot <= 3; ++slot) {
    std::string& photo = *photos[slot - 1];
    std::string key = user::photo_key(id, slot);
    if (photo.empty()) {
      (void)co_await s3::delete_object(std::move(key));
      continue;
    }
    // `room` is obtained before decoding and lives to the end of the iteration, so it spans the
    // upload too.
    auto room = co_await user::room_for_base64(photo);
    auto bytes = text::base64_decode(photo);
    if (!bytes) co_return fail(fmt::format("photo{} of user {} is not Base64", slot, id));
    // Objects go up before the record is written, so a failed upload returns with the stored
    // record unchanged.
    if (auto put = co_await s3::put_object(key, std::move(*bytes)); !put) co_return std::move(put).failure();
    photo = std::move(key);
  }
  if (auto written = co_await redis::hset(redis::names::user, id, json::write(user)); !written) {
    co_return std::move(written).failure();
  }
  web_sse::notify_users_updated(json::Map<user::User>{{id, user}});
  co_return user;
}

}  // namespace corvane::http::machines

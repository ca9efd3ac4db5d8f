/*
 * Decides whether a machine may hand out a card, and on a yes binds that card to the user. The
 * checks run in order: an existing binding, the user's record, the permitted period, then the
 * card's serial as a MAC. The bind comes last, so a refusal binds nothing. A refusal is still a
 * 200 with `proved` false, while a failed user lookup, MAC or bind is logged and gives 500.
 */
#include "http/machines/rent.hpp"

#include "config.hpp"
#include "http/binding.hpp"
#include "http/extract.hpp"
#include "http/machines/time_period.hpp"
#include "http/structs/command.hpp"
#include "http/user/store.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "runtime/clock.hpp"

namespace corvane::http::machines {
namespace {

constexpr std::string_view log_target = "corvane::http::machines";

Response answer(bool proved, std::string_view message) {
  return Response::json(200, rent_answer(proved, message));
}

}  // namespace

std::string rent_answer(bool proved, std::string_view message) {
  json::Object data;
  data.insert_or_assign("message", json::Value(message));
  data.insert_or_assign("proved", json::Value(proved));
  json::Object reply;
  reply.insert_or_assign("data", json::Value(std::move(data)));
  std::string text;
  json::write_value(text, json::Value(std::move(reply)));
  return text;
}

Task<Response> rent_check(Request& request) {
  auto body = json_body<structs::RentBody>(request);
  if (!body) co_return std::move(body).error();
  const structs::RentData& rent = body->data;
  // A binding that cannot be read counts as none; the bind below checks again.
  if (auto held = co_await binding::get_binding(rent.user.id); held && *held) {
    co_return answer(false, ENV->msg_already_bound);
  }
  // There are two levels here: an error means the lookup itself failed and gives 500, while a
  // success holding nothing is an unknown user and gets a refusal.
  auto user = co_await user::get_user(rent.user.id);
  if (!user) {
    log::error(log_target, "{}", user.error().message());
    co_return Response::empty(500);
  }
  // A deleted user stays stored as a tombstone, which must not rent.
  if (!*user || user::is_tombstone(**user)) co_return answer(false, ENV->msg_user_not_found);
  // A user without a `cron` text passes the empty string, which admits every moment.
  if (!within_time_period(runtime::now_ms(), ENV->timezone, (*user)->cron.value_or(std::string()))) {
    co_return answer(false, ENV->msg_not_within_the_time_period);
  }
  auto mac = binding::read_mac(rent.slot.serial);
  if (!mac) {
    log::error(log_target, "{}", mac.error().message());
    co_return Response::empty(500);
  }
  // Whatever the bind finds, the machine is told to hand the card out.
  auto bound =
      co_await binding::bind_card(std::nullopt, rent.user.id, *mac, (*user)->name, "Machine", rent.serial);
  if (!bound) {
    log::error(log_target, "{}", bound.error().message());
    co_return Response::empty(500);
  }
  co_return answer(true, ENV->msg_take_your_card);
}

}  // namespace corvane::http::machines

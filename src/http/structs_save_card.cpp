/*
 * Reduces either kind of slot report to serial and battery, then upserts the card through one
 * shared helper.
 */
#include "http/structs_save_card.hpp"

#include "http/card.hpp"

namespace corvane::http::structs {
namespace {

Task<void> save_battery(std::string_view serial, std::uint8_t battery) {
  auto mac = card::parse_mac(serial);
  if (!mac) co_return;
  (void)co_await card::upsert_card(*mac, battery, std::nullopt);
}

}  // namespace

Task<void> save_card(SlotStatus slot) {
  const auto* card = std::get_if<CardInfo>(&slot);
  if (card == nullptr) co_return;
  // The serial is passed as a view; awaiting here keeps `slot` alive until the helper finishes.
  co_await save_battery(card->serial, card->battery);
}

Task<void> save_card(SlotInfo slot) {
  co_await save_battery(slot.serial, slot.battery);
}

}  // namespace corvane::http::structs

#pragma once

#include "http/structs/machine.hpp"
#include "http/structs/report.hpp"
#include "runtime/asio.hpp"

// A machine that reports a card in a slot brings its battery level into the card store.
namespace corvane::http::structs {

// For a slot that holds a card whose serial is a card id: the card upsert without a report
// time. Anything else, and every failure of the store, leaves the store as it was, silently.
Task<void> save_card(SlotStatus slot);
Task<void> save_card(SlotInfo slot);

}  // namespace corvane::http::structs

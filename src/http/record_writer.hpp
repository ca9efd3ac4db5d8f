#pragma once

#include <chrono>

#include "http/structs/record.hpp"
#include "runtime/asio.hpp"

// The one writer of the binding history: one row in `card_binding_records` per change.
namespace corvane::http::record {

// How long one insert may take; a server that accepts the row and then stalls must not hold
// the binding change (and the machine waiting on it) for longer.
inline constexpr std::chrono::seconds insert_timeout{10};

// Inserts the row on its own and returns once the server answered, the insert failed, or the
// time limit passed; failures are logged and never reach the caller. Without ClickHouse
// nothing is written or logged.
Task<void> insert_card_binding_record(Record row);

}  // namespace corvane::http::record

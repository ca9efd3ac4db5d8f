#pragma once

#include "runtime/asio.hpp"

namespace corvane::redis {

// One pass: copies the battery level and report time of every entry of the position hash
// (second prefix) into its card record. Every failure is dropped; the next pass retries.
Task<void> copy_card_positions();

// The background copy task: a pass at once, then one 10 s after the previous pass ended,
// for ever.
Task<void> sync_card_positions();

}  // namespace corvane::redis

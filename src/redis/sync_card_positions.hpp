#pragma once

#include <chrono>

#include "runtime/asio.hpp"

namespace corvane::redis {

// One pass: copies the battery level and report time of every entry of the position hash
// (second prefix) into its card record. Every failure is dropped; the next pass retries.
Task<void> copy_card_positions();

// Runs `pass` at once and again `pause` after each pass ends, for ever. A pass that fails,
// by an exception too, is reported as a fault of that pass; the next one runs all the same.
Task<void> repeat_passes(Task<void> (*pass)(), std::chrono::milliseconds pause);

// The background copy task: `copy_card_positions` at once, then 10 s after each pass ended.
Task<void> sync_card_positions();

}  // namespace corvane::redis

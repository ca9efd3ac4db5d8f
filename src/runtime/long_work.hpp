#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/asio.hpp"
#include "runtime/byte_budget.hpp"

namespace corvane::runtime {

// Work that keeps a worker busy for long: a large reply built or encoded. It goes in steps;
// at a step that ends a slice of its time it lets the workers run whatever else is ready
// before it goes on, so that other requests wait for a step of it, never for all of it, and
// long works asked for together share the workers and end together.
//
// Some work has steps that are long themselves (Brotli at quality 11 takes a third of a second
// for an input block). Such work first takes one of the workers' turns, of which there is one
// fewer than workers (at least one), so that however much of it is asked for at once, a worker
// always stays for everything else. At the end of a slice it hands its turn to the long work
// that has waited longest for one and waits for the next. Waiting holds no thread.
class LongWork {
 public:
  using Clock = std::chrono::steady_clock;
  // Below this much text, work ends within a few milliseconds whatever is done with it:
  // it is short and its steps cost nothing.
  static constexpr std::size_t long_text = 16 * 1024;
  // How long long work goes on before it lets other work in.
  static constexpr auto slice = std::chrono::milliseconds(5);

  // Short work.
  LongWork() = default;

  // Work over `size` bytes of text: long from `long_text` on.
  static LongWork start(std::size_t size);

  // For work with long steps: waits for a turn of `turns` (the workers' own when none is
  // given). Short work takes none.
  Task<void> take_turn(ByteBudget* turns = nullptr);

  // Called between two steps of the work.
  Task<void> step() {
    if (is_long_ && Clock::now() - since_ >= slice) co_await let_others_in();
  }

  // A turn held goes back before the work's result is sent.
  void end() noexcept { turn_.release(); }

  bool is_long() const noexcept { return is_long_; }
  bool holds_turn() const noexcept { return turn_.bytes() != 0; }

 private:
  Task<void> let_others_in();

  bool is_long_ = false;
  ByteBudget* turns_ = nullptr;
  ByteBudget::Guard turn_;
  Clock::time_point since_{};
};

}  // namespace corvane::runtime

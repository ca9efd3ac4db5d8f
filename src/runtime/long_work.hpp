#pragma once

#include <chrono>
#include <cstddef>

#include "runtime/asio.hpp"
#include "runtime/byte_budget.hpp"

namespace corvane::runtime {

// Work that keeps a worker busy for long: a large reply built or encoded. It runs on one of
// the workers' turns, of which there is one fewer than workers (at least one), so that however
// much of it is asked for at once, a worker always stays for everything else. It goes in
// steps; at a step that ends a slice of its time it hands its turn to the long work that has
// waited longest and waits for the next, so long works asked for together share the workers
// they may use and end together rather than one after another. Waiting holds no thread.
class LongWork {
 public:
  using Clock = std::chrono::steady_clock;
  // Below this much text, work ends within a few milliseconds whatever is done with it:
  // it is short and needs no turn.
  static constexpr std::size_t long_text = 16 * 1024;
  // How long long work keeps its turn while others wait for one.
  static constexpr auto slice = std::chrono::milliseconds(10);

  // Short work: no turn, and its steps cost nothing.
  LongWork() = default;

  // Work over `size` bytes of text: long from `long_text` on, and then it waits for a turn of
  // `turns` (the workers' own when none is given).
  static Task<LongWork> start(std::size_t size, ByteBudget* turns = nullptr);

  // Called between two steps of the work.
  Task<void> step();

  // The turn goes back before the work's result is sent.
  void end() noexcept { turn_.release(); }

  bool is_long() const noexcept { return turns_ != nullptr; }

 private:
  explicit LongWork(ByteBudget& turns) : turns_(&turns) {}

  ByteBudget* turns_ = nullptr;
  ByteBudget::Guard turn_;
  Clock::time_point since_{};
};

}  // namespace corvane::runtime

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/turns.hpp"
#include "runtime/workers.hpp"

namespace corvane::runtime {

// Work that keeps a worker busy for long: a large reply built or encoded. It goes in steps, and
// from its start on only with one of the workers' turns, of which there is one fewer than
// workers (at least one), and no two on one loop (see Turns): however much of it is asked for
// at once, no more of it runs at once than that, each on a thread of its own, and a worker
// always stays for everything else. At a step that ends a slice of its time it hands its turn
// to the long work that has waited longest for one and can take it, lets its loop run whatever
// else is ready, and waits for the next; so other requests wait for a step of it, never for all
// of it, and long works asked for together end together. Waiting holds no thread.
//
// Some steps are long themselves (Brotli at quality 11 takes a third of a second for an input
// block). Such a step runs with its thread's loops lent to a worker that is in no such step
// (see LentLoops), and meanwhile its loop may take another turn, whose work runs there.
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

  // Work over `size` bytes of text: long from `long_text` on, and then it begins once it has
  // a turn of `turns` (the workers' own when none is given).
  static Task<LongWork> start(std::size_t size, Turns* turns = nullptr);

  // Called before each step of the work.
  Task<void> step() {
    if (holds_turn() && Clock::now() - since_ >= slice) co_await let_others_in();
  }

  // Runs `long_step`, a step that is long itself. With a turn held, the loops of this thread
  // are run by another worker meanwhile, and this work's loop may take another turn's work.
  template <typename Step>
  decltype(auto) run_long_step(Step&& long_step) {
    std::optional<OutOfLoop> out;
    if (holds_turn()) out.emplace(turn_);
    return std::forward<Step>(long_step)();
  }

  // A turn held goes back before the work's result is sent.
  void end() noexcept { turn_.release(); }

  bool holds_turn() const noexcept { return turn_.held(); }

 private:
  // The thread lends its loops and its turn leaves the loop while it lives.
  class OutOfLoop {
   public:
    explicit OutOfLoop(Turns::Turn& turn) : turn_(turn) { turn_.leave_loop(); }
    ~OutOfLoop() { turn_.enter_loop(); }
    OutOfLoop(const OutOfLoop&) = delete;
    OutOfLoop& operator=(const OutOfLoop&) = delete;

   private:
    Turns::Turn& turn_;
    LentLoops lent_;
  };

  // Hands the turn on and queues behind the loop's other ready work.
  Task<void> let_others_in();

  Turns* turns_ = nullptr;
  Turns::Turn turn_;
  Clock::time_point since_{};
};

}  // namespace corvane::runtime

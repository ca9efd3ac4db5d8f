#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/requester.hpp"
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
//
// Work for a requester who leaves stops: at its next step, or in its wait for a turn, it gives
// its turn back and tells its caller to go no further. What it would have answered is sent
// to nobody.
class LongWork {
 public:
  using Clock = std::chrono::steady_clock;
  // Below this much text, work ends within a few milliseconds whatever is done with it:
  // it is short and its steps cost nothing.
  static constexpr std::size_t long_text = 16 * 1024;
  // How long long work goes on before it lets other work in.
  static constexpr auto slice = std::chrono::milliseconds(5);
  // The failure of a step that stopped for the requester's departure, which nobody reads.
  static constexpr std::string_view abandoned_text = "the requester has gone";

  // Work for `requester` (for nobody in particular when none is given), with the turns of
  // `turns` (the workers' own when none is given). It is short until it begins.
  explicit LongWork(const Requester* requester = nullptr, Turns* turns = nullptr)
      : requester_(requester), turns_(turns) {}

  // Begins the work over `size` bytes of text: long from `long_text` on, and then it waits for
  // a turn, the requester watched. False: the requester has gone, and the work is not done.
  Task<bool> begin(std::size_t size);

  // Called before each step of the work. False: the requester has gone, and the work stops
  // here, its turn given back.
  Task<bool> step() {
    if (abandoned()) {
      end();
      co_return false;
    }
    if (holds_turn() && Clock::now() - since_ >= slice) co_return co_await let_others_in();
    co_return true;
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
  // The requester has gone: nobody waits for the work any more.
  bool abandoned() const noexcept { return requester_ != nullptr && requester_->gone(); }
  const Requester* requester() const noexcept { return requester_; }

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

  // Hands the turn on and queues behind the loop's other ready work; false when the requester
  // leaves meanwhile.
  Task<bool> let_others_in();

  const Requester* requester_ = nullptr;
  Turns* turns_ = nullptr;
  Turns::Turn turn_;
  Clock::time_point since_{};
};

}  // namespace corvane::runtime

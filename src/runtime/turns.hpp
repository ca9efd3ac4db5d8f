#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/requester.hpp"
#include "runtime/resume.hpp"

namespace corvane::runtime {

// The turns that long works take to run (see LongWork). A turn goes only to a work whose loop
// runs no other turn's work: two turns on one loop would share its thread, one of them idle
// while a loop elsewhere has none. So the turns, as they are handed on, go to as many loops as
// there are turns. A work that finds none it can take is suspended (its thread goes on with
// other work) and resumed on its own executor; of the waiters that can take a turn, the one
// that came first gets it, and a newcomer never overtakes one.
class Turns {
 public:
  // Held until destroyed or released.
  class [[nodiscard]] Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)),
          loop_(std::exchange(other.loop_, nullptr)),
          on_loop_(other.on_loop_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        release();
        turns_ = std::exchange(other.turns_, nullptr);
        loop_ = std::exchange(other.loop_, nullptr);
        on_loop_ = other.on_loop_;
      }
      return *this;
    }
    ~Turn() { release(); }

    bool held() const noexcept { return turns_ != nullptr; }

    void release() noexcept {
      if (turns_ != nullptr) std::exchange(turns_, nullptr)->give_back(loop_, on_loop_);
    }

    // While the work is in a step that is long itself, the turn stays held but its loop may
    // take another turn's work, which runs beside it on a worker its loop is lent to.
    void leave_loop() noexcept {
      if (turns_ != nullptr && std::exchange(on_loop_, false)) turns_->leave(loop_);
    }
    void enter_loop() noexcept {
      if (turns_ != nullptr && !std::exchange(on_loop_, true)) turns_->enter(loop_);
    }

   private:
    friend class Turns;
    Turn(Turns* turns, const void* loop) noexcept : turns_(turns), loop_(loop) {}
    Turns* turns_ = nullptr;
    const void* loop_ = nullptr;
    bool on_loop_ = true;
  };

  explicit Turns(std::size_t count) : capacity_(count), available_(count) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn for the calling task, on the loop beneath its executor. With a `requester`, a task
  // that has to wait stops waiting once it leaves, and gets a turn that is not held.
  Task<Turn> take(const Requester* requester = nullptr);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t available() const {
    std::lock_guard lock(state_);
    return available_;
  }
  // Works suspended until they can take a turn.
  std::size_t waiting() const {
    std::lock_guard lock(state_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    const void* loop;
    const void* key;
    const Requester* requester;
    Parked<bool> parked;
  };
  struct Loop {
    const void* loop;
    std::size_t works;  // works there that hold a turn; a loop with none is not listed
  };

  // The calls below hold the lock.
  bool can_take(const void* loop) const;
  void take_now(const void* loop);
  void add_work(const void* loop);
  void remove_work(const void* loop);
  // Hands turns to the waiters that can take one now, in their order; they are resumed
  // once the lock is let go.
  std::list<Waiter> grant();

  void enqueue(Waiter waiter);
  void withdraw(const void* key);
  void give_back(const void* loop, bool on_loop) noexcept;
  void leave(const void* loop) noexcept;
  void enter(const void* loop) noexcept;

  const std::size_t capacity_;
  mutable std::mutex state_;
  std::size_t available_;
  std::vector<Loop> loops_;
  std::list<Waiter> waiters_;
};

}  // namespace corvane::runtime

#include "runtime/long_work.hpp"

#include "runtime/workers.hpp"

namespace corvane::runtime {

Task<LongWork> LongWork::start(std::size_t size, ByteBudget* turns) {
  if (size < long_text) co_return LongWork();
  LongWork work(turns != nullptr ? *turns : workers().turns());
  work.turn_ = co_await work.turns_->acquire(1);
  work.since_ = Clock::now();
  co_return work;
}

Task<void> LongWork::step() {
  if (turns_ == nullptr || Clock::now() - since_ < slice) co_return;
  // Given back and taken again: with nobody waiting it comes straight back, else it goes to
  // the first in line and this work queues behind the others.
  turn_.release();
  turn_ = co_await turns_->acquire(1);
  since_ = Clock::now();
}

}  // namespace corvane::runtime

#include "runtime/long_work.hpp"

#include <boost/asio/post.hpp>

#include "runtime/workers.hpp"

namespace corvane::runtime {

LongWork LongWork::start(std::size_t size) {
  LongWork work;
  work.is_long_ = size >= long_text;
  work.since_ = Clock::now();
  return work;
}

Task<void> LongWork::take_turn(ByteBudget* turns) {
  if (!is_long_ || holds_turn()) co_return;
  turns_ = turns != nullptr ? turns : &workers().turns();
  turn_ = co_await turns_->acquire(1);
  since_ = Clock::now();
}

Task<void> LongWork::let_others_in() {
  // The turn is given back and taken again: with nobody waiting it comes straight back, else
  // it goes to the first in line and this work queues behind the others.
  turn_.release();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  turn_ = co_await turns_->acquire(1);
  since_ = Clock::now();
}

}  // namespace corvane::runtime

#include "runtime/long_work.hpp"

#include <boost/asio/post.hpp>

#include "runtime/workers.hpp"

namespace corvane::runtime {

Task<LongWork> LongWork::start(std::size_t size, Turns* turns) {
  LongWork work;
  if (size < long_text) co_return work;
  work.turns_ = turns != nullptr ? turns : &workers().turns();
  work.turn_ = co_await work.turns_->take();
  work.since_ = Clock::now();
  co_return work;
}

Task<void> LongWork::let_others_in() {
  // The turn is given back and taken again: with nobody waiting it comes straight back, else
  // it goes to the first in line and this work queues behind the others.
  turn_.release();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  turn_ = co_await turns_->take();
  since_ = Clock::now();
}

}  // namespace corvane::runtime

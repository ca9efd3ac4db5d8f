#include "runtime/long_work.hpp"

#include <boost/asio/post.hpp>

#include "runtime/workers.hpp"

namespace corvane::runtime {

Task<bool> LongWork::begin(std::size_t size) {
  if (abandoned()) co_return false;
  if (size < long_text) co_return true;
  if (requester_ != nullptr) requester_->watch();
  if (turns_ == nullptr) turns_ = &workers().turns();
  turn_ = co_await turns_->take(requester_);
  since_ = Clock::now();
  co_return turn_.held();
}

Task<bool> LongWork::let_others_in() {
  // The turn is given back and taken again: with nobody waiting it comes straight back, else
  // it goes to the first in line and this work queues behind the others.
  turn_.release();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  turn_ = co_await turns_->take(requester_);
  since_ = Clock::now();
  co_return turn_.held();
}

}  // namespace corvane::runtime

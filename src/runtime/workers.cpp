#include "runtime/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace corvane::runtime {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  loops_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([context = &loop->context] { context->run(); });
    loops_.push_back(std::move(loop));
  }
}

WorkerPool::~WorkerPool() {
  stop();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::io_context& WorkerPool::next() noexcept {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

void WorkerPool::stop() noexcept {
  for (auto& loop : loops_) loop->context.stop();
}

WorkerPool& workers() {
  return WORKERS.get_or_init([] { return WorkerPool(std::thread::hardware_concurrency()); });
}

void report_fault(const char* context, const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", context, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", context);
  }
}

void spawn(Task<void> task) {
  spawn(worker_executor(), std::move(task));
}

void spawn(asio::any_io_executor executor, Task<void> task) {
  asio::co_spawn(std::move(executor), std::move(task), [](const std::exception_ptr& fault) {
    if (fault) report_fault("task failed", fault);
  });
}

}  // namespace corvane::runtime

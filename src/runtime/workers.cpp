#include "runtime/workers.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <exception>

namespace corvane::runtime {

WorkerPool::WorkerPool(std::size_t threads)
    : context_(static_cast<int>(std::max<std::size_t>(threads, 1))),
      guard_(context_.get_executor()),
      turns_(std::max<std::size_t>(threads, 2) - 1) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

WorkerPool::~WorkerPool() {
  stop();
  for (auto& thread : threads_) thread.join();
}

WorkerPool& workers() {
  return WORKERS.get_or_init([] { return WorkerPool(std::thread::hardware_concurrency()); });
}

asio::any_io_executor loop_executor(const asio::any_io_executor& executor) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* strand = executor.target<Strand>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return loop_executor(strand->get_inner_executor());
  }
  return executor;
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

#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/byte_budget.hpp"
#include "runtime/global.hpp"

namespace corvane::runtime {

// The runtime's worker threads, one per core, all running one event loop: whatever is ready,
// any idle worker takes it. Each connection and each task runs on a strand of its own, so its
// code never runs on two threads at once and needs no lock, and work that keeps a thread busy
// holds up nothing but its own strand. Long work goes in steps that let other work in, and
// long work with long steps takes turns, one fewer than the workers (see LongWork).
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::io_context& context() noexcept { return context_; }
  // A new strand, for one connection or one task.
  asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(context_); }
  std::size_t size() const noexcept { return threads_.size(); }
  // The turns of long work with long steps, one unit each.
  ByteBudget& turns() noexcept { return turns_; }

  // Drops every task still queued or running; the threads end.
  void stop() noexcept { context_.stop(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  ByteBudget turns_;
};

// The process's pool, one thread per processor core, built on first use by `workers` (start-up
// builds it first, so a failure to start the threads ends start-up).
inline constinit Global<WorkerPool> WORKERS{"worker pool"};
WorkerPool& workers();

// A strand of the workers, for tasks that outlive the code that starts them.
inline asio::any_io_executor worker_executor() {
  return workers().strand();
}

// The loop beneath a strand. An object that serialises its work on a strand of its own
// (a Redis link, an outbound HTTP client) builds it on this, so that it never queues
// behind the strand of whichever connection happened to create it.
asio::any_io_executor loop_executor(const asio::any_io_executor& executor);

// Runs `task` detached on a strand of the workers. An exception that escapes it is a fault
// of that task alone: it is written to standard error and the task ends.
void spawn(Task<void> task);
// The same on `executor`, for a task that must run beside objects bound to it.
void spawn(asio::any_io_executor executor, Task<void> task);

// Writes a fault that ended a task or a connection to standard error: "<context>: <what>".
void report_fault(const char* context, const std::exception_ptr& fault);

}  // namespace corvane::runtime

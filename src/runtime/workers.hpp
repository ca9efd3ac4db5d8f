#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/global.hpp"

namespace corvane::runtime {

// The runtime's worker threads: one event loop per thread, so a connection or a task stays
// on the thread it was given and its handlers never need a lock or a strand.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The loop for the next connection or task, taken in turn.
  asio::io_context& next() noexcept;
  std::size_t size() const noexcept { return loops_.size(); }
  // Drops every task still queued or running; the threads end.
  void stop() noexcept;

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

// The process's pool, one thread per processor core, built on first use by `workers` (start-up
// builds it first, so a failure to start the threads ends start-up).
inline constinit Global<WorkerPool> WORKERS{"worker pool"};
WorkerPool& workers();

// An executor of the next worker, for tasks that outlive the code that starts them.
inline asio::any_io_executor worker_executor() {
  return workers().next().get_executor();
}

// Runs `task` detached on a worker. An exception that escapes it is a fault of that task
// alone: it is written to standard error and the task ends.
void spawn(Task<void> task);
// The same on `executor`, for a task that must run beside objects bound to it.
void spawn(asio::any_io_executor executor, Task<void> task);

// Writes a fault that ended a task or a connection to standard error: "<context>: <what>".
void report_fault(const char* context, const std::exception_ptr& fault);

}  // namespace corvane::runtime

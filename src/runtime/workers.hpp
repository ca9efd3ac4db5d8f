#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/global.hpp"
#include "runtime/turns.hpp"

namespace corvane::runtime {

// The runtime's worker threads (see worker_count). Each runs an event loop of its own, so the work
// of one connection stays on one thread and its events wake no other. New connections and
// tasks go to the loops in turn, each on a strand of its own, so its code never runs on two
// threads at once and needs no lock.
//
// Long work goes in steps that let the rest of its loop in, and only with one of the workers'
// turns, of which there is one fewer than workers (see LongWork). A step that is long itself
// (Brotli at quality 11 takes a third of a second for an input block) runs with its loops lent
// (`LentLoops`): another worker, one not inside such a step, runs them beside its own until the
// step ends. So while a worker is free, nothing ready waits for long work.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The next loop in turn, for an object that serialises its work on a strand of its own.
  asio::io_context& context() noexcept;
  // A new strand on the next loop, for one connection or one task.
  asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(context()); }
  std::size_t size() const noexcept { return workers_.size(); }
  // The turns of long work.
  Turns& turns() noexcept { return turns_; }

  // Drops every task still queued or running; the threads end.
  void stop() noexcept;

 private:
  friend class LentLoops;
  struct Worker;
  struct Loan;
  // Gives `loans` to `helper`; false when it is inside a long step itself.
  static bool lend(Worker& helper, std::vector<std::shared_ptr<Loan>>& loans);
  static void help(Worker& helper);
  // The worker whose thread this is, if any.
  static thread_local Worker* this_worker_;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  Turns turns_;
};

// While it lives, a worker's thread is inside a long step: the loops it runs (its own, and any
// it runs for another) are run by another worker of its pool. On a thread that is no worker's,
// it does nothing.
class LentLoops {
 public:
  LentLoops();
  ~LentLoops();
  LentLoops(const LentLoops&) = delete;
  LentLoops& operator=(const LentLoops&) = delete;

 private:
  WorkerPool::Worker* lender_ = nullptr;
  std::shared_ptr<WorkerPool::Loan> own_;
};

// The workers for `processors` processors: one each, and at least two. Long work has one turn
// fewer than workers, so on a single processor the one worker it leaves shares that processor
// with it and answers at once, instead of waiting for its steps (a third of a second for one
// step of Brotli).
std::size_t worker_count(std::size_t processors);

// The process's pool, a worker for each processor it may use (see worker_count), built on
// first use by `workers` (start-up builds it first, so a failure to start the threads or their
// loops ends start-up).
inline constinit Global<WorkerPool> WORKERS{"worker pool"};
WorkerPool& workers();

// Makes `loop`'s reactor (an epoll, an eventfd and a timer descriptor) now. Asio makes it the
// first time a socket or a timer uses the loop; made then, under a shortage of descriptors, it
// would throw from wherever that happens, and end the process.
void make_reactor(asio::io_context& loop);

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

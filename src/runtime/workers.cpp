#include "runtime/workers.hpp"

#include <pthread.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>

namespace corvane::runtime {
namespace {

// How often the watchdog looks. A stalled loop gets help within two looks.
constexpr auto look_interval = std::chrono::milliseconds(2);
// A thread that ran for this much of a look without finishing a piece of work is stalled.
constexpr auto stalled_run = look_interval * 3 / 4;
// How long a helper waits on the stalled loop when neither loop has work ready.
constexpr auto help_wait = std::chrono::microseconds(200);

std::int64_t cpu_time_ns(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

struct WorkerPool::Worker {
  // Mostly one thread runs the loop, but a helper may run it too: the loop is built for
  // several threads, so that a thread waiting on it is woken when the other one leaves its
  // events to it.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  // Pieces of work finished by this worker's thread; only that thread writes it.
  std::atomic<std::uint64_t> done{0};
  // Set by the watchdog: the worker whose loop this thread runs beside its own.
  std::atomic<Worker*> helping{nullptr};
  // Set by the watchdog while another worker runs this loop's work.
  std::atomic<bool> helped{false};
  std::thread thread;
  clockid_t cpu_clock{};
  // The watchdog's last look, read and written by the watchdog alone.
  std::uint64_t seen_done = 0;
  std::int64_t seen_cpu = 0;
  std::int64_t last_run = 0;

  void finished_one() { done.store(done.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
};

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& worker : workers_) {
    worker->thread = std::thread([this, &self = *worker] {
      for (;;) {
        if (Worker* stalled = self.helping.load(std::memory_order_acquire)) {
          help(self, *stalled);
        } else if (self.context.run_one() == 0) {
          return;
        }
        self.finished_one();
      }
    });
    if (pthread_getcpuclockid(worker->thread.native_handle(), &worker->cpu_clock) != 0) {
      worker->cpu_clock = CLOCK_THREAD_CPUTIME_ID;  // never stalled: its own clock is the watchdog's
    }
  }
}

WorkerPool::~WorkerPool() {
  stop();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

asio::io_context& WorkerPool::context() noexcept {
  return workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context;
}

void WorkerPool::stop() noexcept {
  stopped_.store(true, std::memory_order_release);
  for (auto& worker : workers_) worker->context.stop();
}

void WorkerPool::watch(asio::any_io_executor executor) {
  asio::co_spawn(std::move(executor), watchdog(), asio::detached);
}

Task<void> WorkerPool::watchdog() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stopped_.load(std::memory_order_acquire)) {
    timer.expires_after(look_interval);
    co_await timer.async_wait(asio::use_awaitable);
    look();
  }
}

// One round of help: what is ready on the helper's own loop and on the stalled one, or a
// short wait on the stalled loop's events when neither has anything ready.
void WorkerPool::help(Worker& helper, Worker& stalled) {
  if (!stalled.helped.load(std::memory_order_acquire) || stopped_.load(std::memory_order_acquire)) {
    helper.helping.store(nullptr, std::memory_order_release);
    return;
  }
  std::size_t ran = helper.context.poll();
  ran += stalled.context.poll();
  if (ran == 0) stalled.context.run_one_for(help_wait);
}

void WorkerPool::look() {
  const std::int64_t stalled_ns = std::chrono::nanoseconds(stalled_run).count();
  std::vector<Worker*> stalled;
  for (auto& worker : workers_) {
    const auto done = worker->done.load(std::memory_order_relaxed);
    const auto cpu = cpu_time_ns(worker->cpu_clock);
    worker->last_run = cpu - worker->seen_cpu;
    const bool progressed = done != worker->seen_done;
    worker->seen_done = done;
    worker->seen_cpu = cpu;
    if (progressed) {
      worker->helped.store(false, std::memory_order_release);  // its helper goes back
    } else if (worker->last_run >= stalled_ns && !worker->helped.load(std::memory_order_relaxed)) {
      stalled.push_back(worker.get());
    }
  }
  for (Worker* worker : stalled) {
    // The least busy worker that neither needs help nor gives it already.
    Worker* helper = nullptr;
    for (auto& candidate : workers_) {
      if (candidate.get() == worker || candidate->helped.load(std::memory_order_relaxed) ||
          candidate->helping.load(std::memory_order_relaxed) != nullptr ||
          candidate->last_run >= stalled_ns) {
        continue;
      }
      if (helper == nullptr || candidate->last_run < helper->last_run) helper = candidate.get();
    }
    if (helper == nullptr) return;
    worker->helped.store(true, std::memory_order_release);
    helper->helping.store(worker, std::memory_order_release);
    asio::post(helper->context, [] {});  // wakes the helper if its own loop is idle
  }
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

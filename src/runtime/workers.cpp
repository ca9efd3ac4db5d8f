#include "runtime/workers.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "runtime/host.hpp"

namespace corvane::runtime {
namespace {

// How long a helper waits on a lent loop's events when nothing is ready before it looks at
// its own loop again: the longest its own events wait while it helps.
constexpr auto help_wait = std::chrono::milliseconds(1);
// How long a round runs what is ready on one lent loop before it goes on to the next, so that
// work that keeps posting itself there (long work between its slices) holds no helper.
constexpr auto help_share = std::chrono::milliseconds(1);

// The loops this thread is inside, its own first, then those it runs for another worker.
thread_local std::vector<asio::io_context*> running;

bool runs_here(const asio::io_context* loop) {
  return std::ranges::find(running, loop) != running.end();
}

// This thread is inside `loop` while it lives.
class Inside {
 public:
  explicit Inside(asio::io_context& loop) { running.push_back(&loop); }
  ~Inside() { running.pop_back(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

}  // namespace

// One loop lent by a thread inside a long step, until that step ends.
struct WorkerPool::Loan {
  explicit Loan(asio::io_context& lent) : loop(lent) {}
  asio::io_context& loop;
  std::atomic<bool> returned{false};
};

struct WorkerPool::Worker {
  Worker(WorkerPool& owner, std::size_t place) : pool(owner), index(place) {}
  WorkerPool& pool;
  const std::size_t index;
  // Mostly this worker's thread runs the loop, but a helper runs it too while that thread
  // is inside a long step; so the loop is built for several threads.
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::atomic<bool> in_long_step{false};
  std::mutex loans_mutex;
  // The loops this worker runs beside its own, and whether its rounds of help are going on.
  std::vector<std::shared_ptr<Loan>> loans;
  bool helping = false;
  std::thread thread;
};

thread_local WorkerPool::Worker* WorkerPool::this_worker_ = nullptr;

WorkerPool::WorkerPool(std::size_t threads) : turns_(std::max<std::size_t>(threads, 2) - 1) {
  threads = std::max<std::size_t>(threads, 1);
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>(*this, i));
    make_reactor(workers_.back()->context);
  }
  for (auto& worker : workers_) {
    worker->thread = std::thread([&self = *worker] {
      this_worker_ = &self;
      Inside inside(self.context);
      self.context.run();
    });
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

bool WorkerPool::lend(Worker& helper, std::vector<std::shared_ptr<Loan>>& loans) {
  std::lock_guard lock(helper.loans_mutex);
  // A helper that has entered a long step has lent on what it ran already.
  if (helper.in_long_step.load(std::memory_order_relaxed)) return false;
  helper.loans.insert(helper.loans.end(), loans.begin(), loans.end());
  if (!std::exchange(helper.helping, true)) asio::post(helper.context, [&helper] { help(helper); });
  return true;
}

// One round of help, on the helper's own loop: a share of what is ready on each lent loop, or
// a short wait on their events when nothing is; then the next round queues behind the
// helper's own work. The rounds end when the last loan comes back.
void WorkerPool::help(Worker& helper) {
  std::vector<std::shared_ptr<Loan>> loans;
  {
    std::lock_guard lock(helper.loans_mutex);
    std::erase_if(helper.loans,
                  [](const auto& loan) { return loan->returned.load(std::memory_order_acquire); });
    if (helper.loans.empty() || helper.pool.stopped_.load(std::memory_order_acquire)) {
      helper.helping = false;
      return;
    }
    loans = helper.loans;
  }
  // Another thread that runs the helper's loop (lent a moment ago, and not yet given back)
  // leaves the round to the helper: if that thread entered a long step here, it would hold the
  // helper's loans with it.
  if (this_worker_ != &helper) {
    asio::post(helper.context, [&helper] { help(helper); });
    return;
  }
  std::size_t ran = 0;
  asio::io_context* to_wait = nullptr;
  for (const auto& loan : loans) {
    // A loop this thread is inside already runs again once this round returns.
    if (runs_here(&loan->loop)) continue;
    Inside inside(loan->loop);
    const auto share_end = std::chrono::steady_clock::now() + help_share;
    while (loan->loop.poll_one() != 0) {
      ++ran;
      if (std::chrono::steady_clock::now() >= share_end) break;
    }
    if (to_wait == nullptr) to_wait = &loan->loop;
  }
  // Only a round straight on its own loop waits: one inside a lent loop's run would hold up
  // the round that runs it.
  if (ran == 0 && to_wait != nullptr && running.size() == 1) {
    Inside inside(*to_wait);
    to_wait->run_one_for(help_wait);
  }
  asio::post(helper.context, [&helper] { help(helper); });
}

LentLoops::LentLoops() {
  WorkerPool::Worker* self = WorkerPool::this_worker_;
  if (self == nullptr) return;
  lender_ = self;
  own_ = std::make_shared<WorkerPool::Loan>(self->context);
  std::vector<std::shared_ptr<WorkerPool::Loan>> loans{own_};
  {
    std::lock_guard lock(self->loans_mutex);
    self->in_long_step.store(true, std::memory_order_release);
    loans.insert(loans.end(), self->loans.begin(), self->loans.end());
    self->loans.clear();
  }
  // The next worker from this one on that is not inside a long step itself. With one fewer
  // turns than workers there is one, unless the pool has a single worker: its loop then waits.
  auto& workers = self->pool.workers_;
  for (std::size_t i = 1; i < workers.size(); ++i) {
    auto& candidate = *workers[(self->index + i) % workers.size()];
    if (!candidate.in_long_step.load(std::memory_order_acquire) && WorkerPool::lend(candidate, loans)) return;
  }
  // Kept until the step ends, and then run here again.
  std::lock_guard lock(self->loans_mutex);
  self->loans.insert(self->loans.end(), loans.begin() + 1, loans.end());
}

LentLoops::~LentLoops() {
  if (own_) own_->returned.store(true, std::memory_order_release);
  if (lender_ != nullptr) lender_->in_long_step.store(false, std::memory_order_release);
}

std::size_t worker_count(std::size_t processors) {
  return std::max<std::size_t>(processors, 2);
}

WorkerPool& workers() {
  return WORKERS.get_or_init([] { return WorkerPool(worker_count(available_processors())); });
}

void make_reactor(asio::io_context& loop) {
  asio::steady_timer timer(loop);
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

#include "redis/pool.hpp"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "config.hpp"
#include "log.hpp"
#include "redis/keys.hpp"
#include "redis/sync_card_positions.hpp"
#include "runtime/workers.hpp"
#include "text/text.hpp"

namespace corvane::redis {
namespace {

std::string_view trim_line(std::string_view line) {
  return text::trim(line, " \t\r");
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::size_t available_processors() {
  std::size_t count = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  if (auto cpu_max = read_file("/sys/fs/cgroup/cpu.max")) {
    if (auto limit = cgroup_cpu_limit(*cpu_max)) count = std::min(count, *limit);
  }
  return count;
}

}  // namespace

std::size_t count_physical_cores(std::string_view cpuinfo) {
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical_id;
  while (!cpuinfo.empty()) {
    auto eol = cpuinfo.find('\n');
    auto line = cpuinfo.substr(0, eol);
    cpuinfo.remove_prefix(eol == std::string_view::npos ? cpuinfo.size() : eol + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (trim_line(line).empty()) physical_id.clear();  // a blank line ends one processor's block
      continue;
    }
    auto name = trim_line(line.substr(0, colon));
    auto value = trim_line(line.substr(colon + 1));
    if (name == "physical id") physical_id = std::string(value);
    if (name == "core id") cores.emplace(physical_id, std::string(value));
  }
  return cores.size();
}

std::optional<std::size_t> cgroup_cpu_limit(std::string_view cpu_max) {
  cpu_max = trim_line(cpu_max.substr(0, cpu_max.find('\n')));
  auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_u64(cpu_max.substr(0, space));
  auto period = parse_u64(trim_line(cpu_max.substr(space + 1)));
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>((*quota + *period - 1) / *period));
}

std::size_t pool_max_size(std::size_t physical_cores, std::size_t available) {
  auto cores = physical_cores > 0 ? physical_cores : available;
  return std::max<std::size_t>(4, cores * 4);
}

std::size_t pool_max_size() {
  auto cpuinfo = read_file("/proc/cpuinfo");
  return pool_max_size(cpuinfo ? count_physical_cores(*cpuinfo) : 0, available_processors());
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
}

Pool::Pool(RedisManager manager, std::size_t max_size)
    : manager_(std::move(manager)), max_size_(max_size), free_places_(max_size) {}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Task<Result<PooledConnection>> Pool::get() {
  bool placed = false;
  {
    std::lock_guard lock(mutex_);
    if (free_places_ > 0 && waiting_.empty()) {
      --free_places_;
      placed = true;
    }
  }
  if (!placed) {
    co_await runtime::park<>([this](runtime::Parked<> parked) {
      std::unique_lock lock(mutex_);
      if (free_places_ > 0 && waiting_.empty()) {
        --free_places_;
        lock.unlock();
        runtime::resume(std::move(parked));
      } else {
        waiting_.push_back(std::move(parked));
      }
    });
  }

  std::unique_ptr<RedisConn> conn;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.pop_front();
    }
  }
  if (conn) {
    static_cast<void>(co_await manager_.recycle(*conn));
    co_return PooledConnection(this, std::move(conn));
  }

  auto created = co_await manager_.create();
  if (!created) {
    free_place();
    co_return fail("Error occurred while creating a new object: " + created.error().message());
  }
  {
    std::lock_guard lock(mutex_);
    ++size_;
  }
  co_return PooledConnection(this, std::make_unique<RedisConn>(std::move(*created)));
}

void Pool::give_back(std::unique_ptr<RedisConn> conn) {
  std::unique_lock lock(mutex_);
  idle_.push_back(std::move(conn));
  free_place(lock);
}

void Pool::free_place() {
  std::unique_lock lock(mutex_);
  free_place(lock);
}

// A freed place goes straight to the longest waiting borrower, so no later borrower can pass it.
void Pool::free_place(std::unique_lock<std::mutex>& lock) {
  if (waiting_.empty()) {
    ++free_places_;
    return;
  }
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  runtime::resume(std::move(next));
}

Task<Result<PooledConnection>> get_conn() {
  Pool* pool = REDIS_POOL.find();
  if (pool == nullptr) co_return fail(REDIS_POOL.not_configured());
  co_return co_await pool->get();
}

Task<void> init() {
  log::info(log_target, "Initializing Redis...");
  REDIS_POOL.get_or_init([] { return Pool(RedisManager(ENV->redis_uri), pool_max_size()); });
  runtime::spawn(sync_card_positions());
  log::info(log_target, "Redis initialized");
  co_return;
}

}  // namespace corvane::redis

#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::runtime {

// A process-wide cell written at most once (the first `set` or `get_or_init` wins) and
// read without a lock afterwards. Readers that find it empty get nullptr.
template <typename T>
class OnceCell {
 public:
  constexpr OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Returns false, keeping the first value, when the cell is already filled.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_.emplace(std::move(value));
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }

  // The value, built by `make` on the first call; callers that arrive while it is being
  // built wait for it, so `make` runs once.
  template <typename Make>
  const T& get_or_init(Make&& make) {
    if (const T* value = get()) return *value;
    std::call_once(once_, [&] {
      value_.emplace(std::forward<Make>(make)());
      ready_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace corvane::runtime

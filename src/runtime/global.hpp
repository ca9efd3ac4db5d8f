#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace corvane::runtime {

// One holder for every process-wide cell: filled once (at start-up, or on first use for
// the cells that are made lazily), then read from any thread without a lock. The value is
// never destroyed, so nothing that runs while the process exits can find it gone.
template <typename T>
class Global {
 public:
  // `name` is how "not configured" names the cell: "<name> not initialized".
  constexpr explicit Global(std::string_view name) noexcept : name_(name) {}
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  // Fills the cell; filling it twice is a programming fault.
  template <typename... Args>
  T& emplace(Args&&... args) {
    bool filled = false;
    std::call_once(once_, [&] {
      construct(std::forward<Args>(args)...);
      filled = true;
    });
    if (!filled) std::abort();
    return *value();
  }

  // The value, made by `make` on the first call; callers that arrive while it is being made
  // wait for it, so `make` runs once.
  template <typename Make>
  T& get_or_init(Make&& make) {
    if (T* found = find()) return *found;
    std::call_once(once_, [&] {
      // Built in place from what `make` returns, so T need not be movable.
      ::new (static_cast<void*>(storage_)) T(std::forward<Make>(make)());
      ready_.store(true, std::memory_order_release);
    });
    return *value();
  }

  // Null while the cell is empty.
  T* find() const noexcept { return ready_.load(std::memory_order_acquire) ? value() : nullptr; }

  // Reading an empty cell here is a programming fault; callers that may find it empty use
  // `find` or `error`.
  T& operator*() const noexcept {
    T* found = find();
    if (found == nullptr) std::abort();
    return *found;
  }
  T* operator->() const noexcept { return &**this; }

  std::string_view name() const noexcept { return name_; }
  // The one way of saying that the cell was never filled.
  Error not_configured() const {
    return Error(Errc::not_configured, std::string(name_) + " not initialized");
  }

 private:
  template <typename... Args>
  void construct(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    ready_.store(true, std::memory_order_release);
  }
  T* value() const noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

  std::string_view name_;
  mutable std::once_flag once_;
  std::atomic<bool> ready_{false};
  alignas(T) mutable unsigned char storage_[sizeof(T)]{};
};

}  // namespace corvane::runtime

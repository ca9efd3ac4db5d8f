#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::json {

// Appends to a string through a cursor into storage grown ahead, so that the many small
// pieces of a JSON text cost a memcpy each. The string takes its final size when the sink
// is destroyed; nothing else may touch the string meanwhile.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), len_(out.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { out_.resize(len_); }

  // At least `n` writable bytes at the cursor; `advance` then counts those written.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  void advance(std::size_t n) noexcept { len_ += n; }
  // The length of the text so far.
  std::size_t size() const noexcept { return len_; }

  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

 private:
  void grow(std::size_t n);

  std::string& out_;
  std::size_t len_;
};

}  // namespace corvane::json

/*
 * A Global cell starts empty, is filled once by emplace() or by the first get_or_init(), and is
 * then read through find() or the pointer operators. The tests use function-local static cells, so
 * each has its own state. Misuse ends the process, which is why it is checked with death tests.
 */
#include "runtime/global.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvane::runtime {
namespace {

// Neither movable nor copyable, as most of the service's process-wide objects are.
struct Pinned {
  explicit Pinned(int v) : value(v) {}
  Pinned(const Pinned&) = delete;
  int value;
};

TEST(Global, IsEmptyUntilFilled) {
  static constinit Global<std::string> cell{"test cell"};
  EXPECT_EQ(cell.find(), nullptr);
  const Error empty = cell.not_configured();
  EXPECT_EQ(empty.kind(), Errc::not_configured);
  EXPECT_EQ(empty.message(), "test cell not initialized");
  cell.emplace("filled");
  ASSERT_NE(cell.find(), nullptr);
  EXPECT_EQ(*cell, "filled");
  EXPECT_EQ(cell->size(), 6u);
}

TEST(Global, MakesTheValueOnceWhenThreadsArriveTogether) {
  static constinit Global<Pinned> cell{"pinned"};
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  std::vector<const Pinned*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &cell.get_or_init([&] {
        ++made;
        // Keeps the first initializer running long enough for the other threads to arrive while
        // the cell is still being filled.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return Pinned(i);
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const Pinned* p : seen) EXPECT_EQ(p, seen.front());
  // A second initializer would show as -1.
  EXPECT_EQ(cell.get_or_init([] { return Pinned(-1); }).value, seen.front()->value);
}

TEST(GlobalDeathTest, FillingTwiceOrReadingEmptyIsAFault) {
  static constinit Global<int> twice{"twice"};
  twice.emplace(1);
  // The statement runs in a child process, so the cell in this process keeps its 1.
  EXPECT_DEATH(twice.emplace(2), "");
  static constinit Global<int> empty{"empty"};
  EXPECT_DEATH((void)*empty, "");
}

}  // namespace
}  // namespace corvane::runtime

#include "result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corvane {
namespace {

Result<int> half(int n) {
  if (n % 2 != 0) return fail(Error(Errc::other, "odd"));
  return n / 2;
}

TEST(Result, HoldsTheValueOrTheError) {
  auto even = half(8);
  ASSERT_TRUE(even.has_value());
  EXPECT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "odd");
}

TEST(Result, PassesTheErrorOnUnderAnotherValueType) {
  auto passed = [](int n) -> Result<std::string> {
    auto h = half(n);
    if (!h) return std::move(h).failure();
    return std::to_string(*h);
  };
  EXPECT_EQ(*passed(6), "3");
  EXPECT_EQ(passed(5).error().message(), "odd");
  Status status = half(1).failure();
  EXPECT_FALSE(status);
  EXPECT_TRUE(Status());
}

TEST(Result, TakesAnyErrorType) {
  Result<std::unique_ptr<int>, std::string> moved = std::make_unique<int>(7);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*std::move(moved).value(), 7);
  Result<int, std::string> refused = unexpected(std::string("no"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::move(refused).error(), "no");
  Result<void, int> failed = unexpected(3);
  EXPECT_EQ(failed.error(), 3);
}

}  // namespace
}  // namespace corvane

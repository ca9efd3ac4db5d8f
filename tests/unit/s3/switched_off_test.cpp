#include <gtest/gtest.h>

#include "async_testing.hpp"
#include "s3/store.hpp"

namespace corvane::s3 {
namespace {

using corvane::testing::run;

// One test: the switch is process-wide.
TEST(S3Store, GuardsItsCellsUntilStartUpAndIsQuietWhenSwitchedOff) {
  auto put = run(put_object("/upload/u/photo1.jpg", "bytes"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "S3 client not initialized");
  auto get = run(get_object("/upload/u/photo1.jpg"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "S3 client not initialized");
  auto remove = run(delete_object("/upload/u/photo1.jpg"));
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().message(), "S3 client not initialized");

  corvane::testing::StdoutCapture capture;
  EXPECT_TRUE(run(init(std::nullopt)));
  EXPECT_TRUE(run(put_object("/upload/u/photo1.jpg", "bytes")));
  auto absent = run(get_object("/upload/u/photo1.jpg"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(run(delete_object("/upload/u/photo1.jpg")));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(S3_CLIENT.get(), nullptr);
  EXPECT_EQ(S3_BUCKET.get(), nullptr);
}

}  // namespace
}  // namespace corvane::s3

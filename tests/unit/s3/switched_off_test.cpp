#include <gtest/gtest.h>

#include <cstdlib>

#include "async_testing.hpp"
#include "s3/store.hpp"
#include "test_servers.hpp"

namespace corvane::s3 {
namespace {

using corvane::testing::run;

// One test: whether the store is switched off is decided once per process, by ENV.
TEST(S3Store, IsQuietWhenSwitchedOff) {
  ::unsetenv("CVN_S3_URI");
  testing::load_env({});
  corvane::testing::StdoutCapture capture;
  EXPECT_TRUE(run(init(std::nullopt)));
  EXPECT_TRUE(run(put_object("/upload/u/photo1.jpg", "bytes")));
  auto absent = run(get_object("/upload/u/photo1.jpg"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(run(delete_object("/upload/u/photo1.jpg")));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(S3_CLIENT.find(), nullptr);
  EXPECT_EQ(S3_BUCKET.find(), nullptr);
}

}  // namespace
}  // namespace corvane::s3

#include <gtest/gtest.h>

#include "async_testing.hpp"
#include "s3/store.hpp"
#include "test_servers.hpp"

namespace corvane::s3 {
namespace {

using corvane::testing::run;

// A configured store whose start-up has not filled the cells; nothing is sent.
TEST(S3Store, GuardsItsCellsUntilStartUp) {
  testing::load_env({{"CVN_S3_URI", "http://ak:sk@127.0.0.1:9/"}});
  auto put = run(put_object("/upload/u/photo1.jpg", "bytes"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "S3 client not initialized");
  EXPECT_EQ(put.error().kind(), Errc::not_configured);
  auto get = run(get_object("/upload/u/photo1.jpg"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "S3 client not initialized");
  auto remove = run(delete_object("/upload/u/photo1.jpg"));
  ASSERT_FALSE(remove);
  EXPECT_EQ(remove.error().message(), "S3 client not initialized");
}

}  // namespace
}  // namespace corvane::s3

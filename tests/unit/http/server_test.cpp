#include "http/server.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace corvane::http {
namespace {

// The connections a descriptor limit leaves once the process's own descriptors are counted.
TEST(ConnectionBound, LeavesRoomForWhatTheProcessHoldsAndItsStores) {
  // limit, held, bound
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> cases{
      {1024, 60, 836},     // an eighth of the limit stays for stores, downloads and files
      {65536, 60, 57284},  //
      {1024, 1024, 0},     // nothing left
      {1024, 2000, 0},     //
      {100, 60, 20},       // a small limit: half of what is left
      {62, 60, 1},         //
      {61, 60, 0},         //
  };
  for (const auto& [limit, held, bound] : cases) {
    EXPECT_EQ(connection_bound(limit, held), bound) << limit << " descriptors, " << held << " held";
  }
}

}  // namespace
}  // namespace corvane::http

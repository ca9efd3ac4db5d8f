/*
 * Pins the exact text render_fatal gives for an error with no cause, one cause and several.
 */
#include "error.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ErrorRendering, WithoutCauses) {
  EXPECT_EQ(render_fatal(Error("invalid port value")), "Error: invalid port value\n");
}

TEST(ErrorRendering, OneCauseIsIndentedByFourBlanks) {
  auto e = Error("bucket check failed").caused_by("connection refused");
  EXPECT_EQ(render_fatal(e), "Error: bucket check failed\n\nCaused by:\n    connection refused\n");
}

// Continuation lines of a cause get seven blanks, the width of "    0: ", so they line up with its
// first line.
TEST(ErrorRendering, SeveralCausesAreNumberedFromZero) {
  auto e = Error::wrap("outer", Error("middle").caused_by("inner\nsecond line"));
  EXPECT_EQ(render_fatal(e),
            "Error: outer\n\nCaused by:\n"
            "    0: middle\n"
            "    1: inner\n"
            "       second line\n");
}

}  // namespace
}  // namespace corvane

#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

std::optional<Cli::Exit> run(std::vector<std::string_view> args,
                             std::string_view program = "/usr/bin/corvane") {
  return Cli::evaluate(program, args);
}

constexpr std::string_view help =
    "Corvane\n\nUsage: corvane\n\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";

TEST(Cli, StartsTheServiceWithoutArguments) {
  EXPECT_EQ(run({}), std::nullopt);
}

TEST(Cli, WritesHelpAndVersion) {
  for (std::string_view arg : {"--help", "-h", "-hV"}) {
    auto exit = run({arg});
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->out, help);
    EXPECT_EQ(exit->err, "");
  }
  for (std::string_view arg : {"--version", "-V"}) {
    auto exit = run({arg});
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0);
    EXPECT_EQ(exit->out, "corvane 0.1.8\n");
  }
}

TEST(Cli, NamesTheProgramAsItWasStarted) {
  auto exit = run({"-h"}, "./build/other-name");
  ASSERT_TRUE(exit);
  EXPECT_NE(exit->out.find("Usage: other-name\n"), std::string::npos);
}

TEST(Cli, RejectsAnythingElseWithAUsageError) {
  for (std::vector<std::string_view> args : std::vector<std::vector<std::string_view>>{
           {"serve"}, {"--port"}, {"-x"}, {"-"}, {"--"}, {"--help=1"}, {"foo", "--help"}}) {
    auto exit = run(args);
    ASSERT_TRUE(exit) << args.front();
    EXPECT_EQ(exit->status, 2) << args.front();
    EXPECT_EQ(exit->out, "");
    EXPECT_TRUE(exit->err.starts_with("error: unexpected argument '")) << exit->err;
    EXPECT_NE(exit->err.find("\nUsage: corvane\n"), std::string::npos);
  }
}

TEST(Cli, HelpBeforeAStrayArgumentWins) {
  auto exit = run({"--help", "foo"});
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0);
}

}  // namespace
}  // namespace corvane

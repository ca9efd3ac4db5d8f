#include "cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvane {
namespace {

std::string help_text(std::string_view program) {
  return fmt::format(
      "{}\n\nUsage: {}\n\nOptions:\n"
      "  -h, --help     Print help\n"
      "  -V, --version  Print version\n",
      Cli::about, program);
}

Cli::Exit usage_error(std::string_view program, std::string_view argument) {
  return {2, "",
          fmt::format(
              "error: unexpected argument '{}' found\n\nUsage: {}\n\nFor more information, try '--help'.\n",
              argument, program)};
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<Cli::Exit> Cli::evaluate(std::string_view program, std::span<const std::string_view> args) {
  program = last_component(program);
  if (program.empty()) program = name;
  const Exit help{0, help_text(program), ""};
  const Exit version_text{0, fmt::format("{} {}\n", name, version), ""};

  // The first argument that is not understood, or asks for help or the version, decides.
  for (const auto arg : args) {
    if (arg == "--help") return help;
    if (arg == "--version") return version_text;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return usage_error(program, arg);
    // Short flags may be grouped ("-hV"); the first one decides.
    if (arg[1] == 'h') return help;
    if (arg[1] == 'V') return version_text;
    return usage_error(program, arg.substr(0, 2));
  }
  return std::nullopt;
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const std::string_view program = argc > 0 ? argv[0] : name;
  if (auto exit = evaluate(program, args)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Nothing else has started that would need to end in order.
    std::_Exit(exit->status);
  }
  return Cli{};
}

}  // namespace corvane

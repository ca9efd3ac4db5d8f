#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

// The command line: it carries no settings, only help and version.
struct Cli {
  static constexpr std::string_view name = "corvane";
  static constexpr std::string_view about = "Corvane";
  static constexpr std::string_view version = "0.1.8";

  // What the command line asks for instead of starting the service.
  struct Exit {
    int status;       // 0 for help and version, 2 for a usage error
    std::string out;  // for standard output
    std::string err;  // for standard error
  };

  // Reads the arguments after the program path; nullopt means start the service.
  static std::optional<Exit> evaluate(std::string_view program, std::span<const std::string_view> args);

  // Reads the process's arguments; writes help, version or a usage error and ends the
  // process (0 or 2) unless the service is to start.
  static Cli parse(int argc, char** argv);
};

}  // namespace corvane

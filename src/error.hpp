#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

// The few kinds of failure that callers branch on; everything else is `other`, and callers
// never read a message to decide.
// `out_of_descriptors`: the process (or the system) has no descriptor left for a connection;
// trying again at once cannot help, later may.
enum class Errc : std::uint8_t { other, body_too_large, setup_rejected, not_configured, out_of_descriptors };

// A failure as the service reports it: a message and, optionally, the chain of
// causes that led to it, outermost first.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(Errc kind, std::string message) : message_(std::move(message)), kind_(kind) {}

  // Wraps `cause` (with its own causes) under a new message.
  static Error wrap(std::string message, Error cause);

  Error& caused_by(std::string cause) &;
  Error&& caused_by(std::string cause) &&;

  Errc kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  Errc kind_ = Errc::other;
};

// The text start-up writes to standard error before exiting with status 1:
// "Error: <message>" and, with causes, an empty line, "Caused by:" and one line per cause.
std::string render_fatal(const Error& error);

}  // namespace corvane

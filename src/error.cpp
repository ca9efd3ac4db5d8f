/*
 * Builds errors whose causes form one flat list, outermost first, and renders an error as the text
 * start-up prints before exiting.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace corvane {

Error Error::wrap(std::string message, Error cause) {
  // The cause's kind carries over, so callers that branch on kind() still see it after repeated
  // wraps. Wrapping "b" with cause "c" under "a" gives message "a" and causes "b", "c".
  Error outer(cause.kind_, std::move(message));
  outer.causes_.reserve(cause.causes_.size() + 1);
  outer.causes_.push_back(std::move(cause.message_));
  for (auto& c : cause.causes_) outer.causes_.push_back(std::move(c));
  return outer;
}

Error& Error::caused_by(std::string cause) & {
  causes_.push_back(std::move(cause));
  return *this;
}

Error&& Error::caused_by(std::string cause) && {
  causes_.push_back(std::move(cause));
  return std::move(*this);
}

namespace {

// Later lines of a multi-line text continue in the column where its first line began.
std::string indent_continuations(std::string_view text, std::size_t column) {
  std::string out;
  std::string pad(column, ' ');
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace

std::string render_fatal(const Error& error) {
  std::string out = "Error: " + error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out + "\n";
  out += "\n\nCaused by:\n";
  if (causes.size() == 1) {
    out += "    " + indent_continuations(causes.front(), 4) + "\n";
    return out;
  }
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The index fills five columns and ": " two more, so text starts after 7 columns, the same
    // width as the padding.
    out += fmt::format("{:>5}: {}\n", i, indent_continuations(causes[i], 7));
  }
  return out;
}

}  // namespace corvane

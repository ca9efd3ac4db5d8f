#pragma once

#include <string>
#include <string_view>

namespace corvane {

// A text as it appears in the printed configuration and in debug renderings of records:
// in double quotes, with quote, backslash, tab, CR, LF and NUL escaped, and control
// characters, non-printable characters and combining marks as \u{hex}.
std::string debug_quoted(std::string_view text);

// Appends the form debug_quoted writes for `c` when it escapes it: \n, \t, \u{1b} and so on.
void append_debug_escape(std::string& out, char32_t c);

}  // namespace corvane

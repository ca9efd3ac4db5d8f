/*
 * Builds SQL text for the server: strings and names are wrapped in escaped quotes, and one
 * left-to-right pass over a statement swaps its placeholders for ready literals. Inserted text is
 * not scanned again, so a question mark inside a bound value stays as it is. Literals and the
 * column list are pasted in unchanged, so they must be escaped beforehand.
 */
#include "clickhouse/sql.hpp"

namespace corvane::clickhouse {
namespace {

std::string quote(std::string_view text, char mark) {
  std::string out;
  out.reserve(text.size() + 2);
  out += mark;
  for (char c : text) {
    // Only the backslash and the surrounding mark need escaping; the other quote kinds pass
    // through.
    if (c == '\\' || c == mark) out += '\\';
    out += c;
  }
  out += mark;
  return out;
}

// The index just past a quoted run that opens at `start`, honouring backslash escapes.
std::size_t skip_quoted(std::string_view sql, std::size_t start) {
  char mark = sql[start];
  std::size_t i = start + 1;
  while (i < sql.size()) {
    if (sql[i] == '\\') {
      // Steps over the escaped character as well, which can carry the index past the end; the loop
      // then stops and the size is returned.
      i += 2;
    } else if (sql[i] == mark) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return sql.size();
}

}  // namespace

std::string quote_string(std::string_view text) {
  return quote(text, '\'');
}

std::string quote_identifier(std::string_view name) {
  return quote(name, '`');
}

std::string field_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ',';
    out += quote_identifier(names[i]);
  }
  return out;
}

Result<std::string> fill_placeholders(std::string_view sql, const std::optional<std::string>& fields,
                                      const std::vector<std::string>& literals) {
  constexpr std::string_view FIELDS = "?fields";
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t end = skip_quoted(sql, i);
      out.append(sql.substr(i, end - i));
      // For an unclosed quote this is the end of the statement, so no later mark is replaced.
      i = end;
    } else if (c == '?' && sql.substr(i).starts_with(FIELDS)) {
      if (!fields || fields->empty()) return fail("?fields needs a row type with named fields");
      out += *fields;
      i += FIELDS.size();
    } else if (c == '?') {
      if (next == literals.size()) return fail("the statement has more ? placeholders than bound values");
      out += literals[next++];
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  if (next != literals.size()) return fail("more values are bound than the statement has ? placeholders");
  return out;
}

}  // namespace corvane::clickhouse

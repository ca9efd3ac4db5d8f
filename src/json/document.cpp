/*
 * Parses a JSON text in one pass into a flat run of tokens and words the errors when that fails.
 * Document::parse hands the whole text to Boost's parser, whose events TapeBuilder appends in text
 * order. A failure yields just an error code and an offset, so syntax_message replays the text
 * before that offset to learn what was expected there, and location turns the offset into a line
 * and column. location_after rescans the text to place a token that parsed well.
 */
#include "json/document.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace corvane::json {

namespace bj = boost::json;

// The handler of Boost.JSON's SAX parser: appends one token per event.
class TapeBuilder {
 public:
  // The limits match the 32-bit `size` of a token; a larger count or length would be cut by the
  // casts in close and text.
  static constexpr std::size_t max_object_size = UINT32_MAX;
  static constexpr std::size_t max_array_size = UINT32_MAX;
  static constexpr std::size_t max_key_size = UINT32_MAX;
  static constexpr std::size_t max_string_size = UINT32_MAX;

  explicit TapeBuilder(Document& doc) : doc_(doc) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) { return open(Tag::ObjectBegin); }
  bool on_object_end(std::size_t n, bj::error_code&) { return close(Tag::ObjectEnd, n); }
  bool on_array_begin(bj::error_code&) { return open(Tag::ArrayBegin); }
  bool on_array_end(std::size_t n, bj::error_code&) { return close(Tag::ArrayEnd, n); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return text(Tag::Key, s); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return text(Tag::String, s); }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  // Signed tokens hold negative values alone: 5 arrives here but is stored as Unsigned, just as a
  // value from on_uint64 is, so a reader meets one form for each integer.
  bool on_int64(std::int64_t v, bj::string_view, bj::error_code&) {
    // "-0" has neither fraction nor exponent: an integer, zero like "0".
    if (v < 0) {
      Token t{Tag::Signed, 0, {}};
      t.i = v;
      return push(t);
    }
    return push_unsigned(static_cast<std::uint64_t>(v));
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) { return push_unsigned(v); }
  // Boost's own conversion may be off by one unit in the last place; the standard one
  // rounds correctly, so the number text is converted again.
  bool on_double(double, bj::string_view s, bj::error_code& ec) {
    double d = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), d);
    // from_chars reports overflow and underflow alike, and strtod tells them apart: 1e400 gives
    // HUGE_VAL and is refused, while 1e-400 gives a value at or near zero and is kept. The copy
    // supplies the terminating null that strtod needs.
    if (err == std::errc::result_out_of_range) {
      std::string copy(s);
      d = std::strtod(copy.c_str(), nullptr);
      if (d == HUGE_VAL || d == -HUGE_VAL) {
        // Kept for parse, which reports the end of the number here instead of the offset where the
        // parser stopped.
        number_error_end = static_cast<std::size_t>(s.data() + s.size() - doc_.text_.data());
        ec = bj::error::exponent_overflow;
        return false;
      }
    }
    return push_float(d);
  }
  bool on_bool(bool b, bj::error_code&) { return push(Token{b ? Tag::True : Tag::False, 0, {}}); }
  bool on_null(bj::error_code&) { return push(Token{Tag::Null, 0, {}}); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  std::size_t number_error_end = std::string_view::npos;

 private:
  bool push(const Token& t) {
    doc_.tokens_.push_back(t);
    return true;
  }
  bool push_unsigned(std::uint64_t v) {
    Token t{Tag::Unsigned, 0, {}};
    t.u = v;
    return push(t);
  }
  bool push_float(double d) {
    Token t{Tag::Float, 0, {}};
    t.d = d;
    return push(t);
  }
  // Remembers the index of the begin token, whose size and end are unknown until close fills them
  // in.
  bool open(Tag tag) {
    open_.push_back(doc_.tokens_.size());
    return push(Token{tag, 0, {}});
  }
  // Completes the matching begin token, then appends the end token. For `[1,2]` the tokens are 0
  // to 3, and token 0 gets size 2 and end 3, the index of its closer, so a reader can jump over
  // the container. For an object the size counts members, not tokens.
  bool close(Tag tag, std::size_t n) {
    Token& begin = doc_.tokens_[open_.back()];
    open_.pop_back();
    begin.size = static_cast<std::uint32_t>(n);
    // Must come before the push: the token count is still the closer's index, and the push may
    // move the tokens and leave `begin` dangling.
    begin.end = doc_.tokens_.size();
    return push(Token{tag, 0, {}});
  }
  bool part(bj::string_view s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  // Points the token into the source text when the string lies there whole, which saves a copy but
  // means the text must outlive the document. A string with escapes reaches this from the parser's
  // own buffer, or in parts, and is kept in `decoded_` instead.
  bool text(Tag tag, bj::string_view s) {
    Token t{tag, 0, {}};
    // `s` may lie in another buffer, and std::less orders unrelated pointers where a plain `<`
    // gives no specified result.
    std::less<const char*> before;
    const char* base = doc_.text_.data();
    if (pending_.empty() && !before(s.data(), base) &&
        !before(base + doc_.text_.size(), s.data() + s.size())) {
      t.s = s.data();
      t.size = static_cast<std::uint32_t>(s.size());
    } else {
      pending_.append(s.data(), s.size());
      // The token keeps a bare pointer to these characters, so strings already in `decoded_` must
      // not move when later ones are added.
      std::string& kept = doc_.decoded_.emplace_back(std::move(pending_));
      pending_.clear();
      t.s = kept.data();
      t.size = static_cast<std::uint32_t>(kept.size());
    }
    return push(t);
  }

  Document& doc_;
  // Begin tokens of the containers still open, innermost last; indices, since appending may move
  // the tokens.
  std::vector<std::size_t> open_;
  // The parts of the current key or string so far, empty between strings.
  std::string pending_;
};

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Skips one string token starting at its opening quote; returns the offset past the closing
// quote, or npos when the text ends first.
std::size_t skip_string(std::string_view text, std::size_t i, std::size_t limit) {
  for (++i; i < limit; ++i) {
    // Steps over the escaped character too, so that the quote in `\"` does not end the string.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Takes numbers and words loosely, without checking their form, and returns `i` itself when the
// character there belongs to neither.
std::size_t skip_scalar(std::string_view text, std::size_t i, std::size_t limit) {
  while (i < limit) {
    char c = text[i];
    bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                c == '+' || c == '-';
    if (!part) break;
    ++i;
  }
  return i;
}

// What the grammar expects next, replayed over a prefix the parser accepted.
enum class Expect { Value, ValueOrEnd, KeyOrEnd, Key, Colon, CommaOrEnd, Done };

// The state at the end of a replayed prefix. `after_comma` holds only while the comma is the last
// token, and `token_start` is the offset of the last token begun.
struct Scan {
  Expect expect = Expect::Value;
  std::vector<char> open;  // '{' or '['
  bool after_comma = false;
  enum { None, InString, InScalar } inside = None;
  std::size_t token_start = 0;
};

// Reads `text` up to `limit` without checking the grammar, since the parser has been over it
// already. After `{"a":1,` the result expects Key with `after_comma` set, so a `}` coming next can
// be named a trailing comma.
Scan replay(std::string_view text, std::size_t limit) {
  Scan s;
  auto value_done = [&] { s.expect = s.open.empty() ? Expect::Done : Expect::CommaOrEnd; };
  std::size_t i = 0;
  while (i < limit) {
    char c = text[i];
    if (is_ws(c)) {
      ++i;
      continue;
    }
    s.after_comma = false;
    s.token_start = i;
    switch (c) {
      case '{':
        s.open.push_back('{');
        s.expect = Expect::KeyOrEnd;
        ++i;
        break;
      case '[':
        s.open.push_back('[');
        s.expect = Expect::ValueOrEnd;
        ++i;
        break;
      case '}':
      case ']':
        // A closer with nothing open: the parser stopped inside what replay took for a
        // complete token (an invalid UTF-8 sequence can swallow a quote), so stop here.
        if (s.open.empty()) return s;
        s.open.pop_back();
        value_done();
        ++i;
        break;
      case ':':
        s.expect = Expect::Value;
        ++i;
        break;
      case ',':
        if (s.open.empty()) return s;
        // After a comma the container may not end, hence Key or Value and not the forms that also
        // allow a closer.
        s.expect = s.open.back() == '{' ? Expect::Key : Expect::Value;
        s.after_comma = true;
        ++i;
        break;
      case '"': {
        std::size_t end = skip_string(text, i, limit);
        if (end == std::string_view::npos) {
          s.inside = Scan::InString;
          return s;
        }
        if (s.expect == Expect::Key || s.expect == Expect::KeyOrEnd) {
          s.expect = Expect::Colon;
        } else {
          value_done();
        }
        i = end;
        break;
      }
      default: {
        std::size_t end = skip_scalar(text, i, limit);
        // A scalar that touches the limit may go on past it, so it counts as unfinished.
        if (end >= limit) {
          s.inside = Scan::InScalar;
          return s;
        }
        value_done();
        // Moves on by at least one character, or a character that starts no token would hold the
        // loop forever.
        i = end == i ? i + 1 : end;
      }
    }
  }
  return s;
}

std::string string_problem(std::string_view text, std::size_t at, const bj::error_code& ec) {
  if (at >= text.size()) return "EOF while parsing a string";
  auto c = static_cast<unsigned char>(text[at]);
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate) {
    return "lone leading surrogate in hex escape";
  }
  if (ec == bj::error::expected_hex_digit) return "invalid escape";
  // A high surrogate escape must be followed by a low one.
  bool after_high_surrogate = at >= 6 && text.substr(at - 6, 2) == "\\u" &&
                              (text[at - 4] == 'd' || text[at - 4] == 'D') &&
                              std::string_view("89abAB").find(text[at - 3]) != std::string_view::npos;
  if (ec == bj::error::expected_utf16_escape || after_high_surrogate)
    return "lone leading surrogate in hex escape";
  if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (c >= 0x80) return "invalid unicode code point";
  return "invalid escape";
}

// Limit errors are answered from the code alone; the rest depend on the replayed state and the
// character at `at`.
std::string syntax_message(std::string_view text, std::size_t at, const bj::error_code& ec) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::string_too_large || ec == bj::error::key_too_large) return "string too long";
  if (ec == bj::error::object_too_large || ec == bj::error::array_too_large) return "too many elements";
  Scan s = replay(text, std::min(at, text.size()));
  if (s.inside == Scan::InString) return string_problem(text, at, ec);
  bool eof = at >= text.size();
  if (s.inside == Scan::InScalar) {
    char first = text[s.token_start];
    bool number = first == '-' || (first >= '0' && first <= '9');
    if (!eof) return number ? "invalid number" : "expected ident";
    // A number can end with the text; the container around it is what is unfinished.
    if (number && !s.open.empty())
      s.expect = Expect::CommaOrEnd;
    else
      return "EOF while parsing a value";
  }
  if (eof) {
    // `[1,` still lacks a value, while `[` and `[1` lack the rest of the list. Testing for an
    // empty `open` here also keeps the `back()` below valid.
    if (s.expect == Expect::Value || s.open.empty()) return "EOF while parsing a value";
    return s.open.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
  }
  char c = text[at];
  switch (s.expect) {
    case Expect::Done:
      return "trailing characters";
    case Expect::Colon:
      return "expected `:`";
    case Expect::CommaOrEnd:
      // CommaOrEnd is set only with a container open, so `back()` has an element.
      return s.open.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`";
    case Expect::Key:
    case Expect::KeyOrEnd:
      return s.after_comma && c == '}' ? "trailing comma" : "key must be a string";
    case Expect::Value:
    case Expect::ValueOrEnd:
      if (s.after_comma && c == ']') return "trailing comma";
      if (c == '-' || (c >= '0' && c <= '9')) return "invalid number";
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "expected ident";
      return "expected value";
  }
  return "expected value";
}

}  // namespace

std::string location(std::string_view text, std::size_t offset, bool column_of_char) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = offset - line_start + (column_of_char && offset < text.size() ? 1 : 0);
  return fmt::format(" at line {} column {}", line, column);
}

Result<Document> Document::parse(std::string_view text) {
  Document doc;
  doc.text_ = text;
  // A starting guess of one token per six bytes; a denser text just makes the storage grow.
  doc.tokens_.reserve(text.size() / 6 + 4);
  bj::parse_options options;
  options.max_depth = 128;
  bj::basic_parser<TapeBuilder> parser(options, doc);
  bj::error_code ec;
  // `false` says that no more text follows, so an unfinished document is an error and not a pause.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = bj::error::extra_data;
  if (ec) {
    if (parser.handler().number_error_end != std::string_view::npos) {
      return fail("number out of range" + location(text, parser.handler().number_error_end, false));
    }
    return fail(syntax_message(text, n, ec) + location(text, n, true));
  }
  return doc;
}

// Counts tokens as TapeBuilder appends them: each bracket, key, string and scalar is one, while
// colons and commas are none. In `{"a": 7}` index 2 is the 7, which ends at column 7. An index
// past the last token gives the end of the text.
std::string Document::location_after(std::size_t index) const {
  // Replays the token boundaries up to `index`; errors are rare, so nothing is kept for it.
  std::string_view text = text_;
  std::size_t i = 0;
  for (std::size_t t = 0;; ++t) {
    while (i < text.size() && (is_ws(text[i]) || text[i] == ':' || text[i] == ',')) ++i;
    if (i >= text.size()) break;
    char c = text[i];
    std::size_t end = c == '"'                                         ? skip_string(text, i, text.size())
                      : (c == '{' || c == '}' || c == '[' || c == ']') ? i + 1
                                                                       : skip_scalar(text, i, text.size());
    if (end == std::string_view::npos) end = text.size();
    if (t == index) return location(text, end, false);
    i = end;
  }
  return location(text, text.size(), false);
}

}  // namespace corvane::json

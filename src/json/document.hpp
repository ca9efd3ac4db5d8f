#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace corvane::json {

enum class Tag : std::uint8_t {
  Null,
  False,
  True,
  Unsigned,
  Signed,
  Float,
  String,
  Key,
  ArrayBegin,
  ArrayEnd,
  ObjectBegin,
  ObjectEnd,
};

// One token of a JSON text, in text order. A container's begin token knows its element
// (or member) count and the index of its end token, so a reader can size and skip it.
struct Token {
  Tag tag;
  std::uint32_t size;  // String, Key: byte length; ArrayBegin, ObjectBegin: element count
  union {
    std::uint64_t u;
    std::int64_t i;
    double d;
    const char* s;
    std::size_t end;
  };

  std::string_view text() const noexcept { return {s, size}; }
};

// A JSON text checked for syntax and cut into tokens; the typed readers walk it. Texts
// without escapes are viewed in place, so the source text must outlive the document.
class Document {
 public:
  // Fails with the syntax error and its position ("expected `:` at line 1 column 5").
  static Result<Document> parse(std::string_view text);

  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  std::span<const Token> tokens() const noexcept { return tokens_; }
  std::string_view text() const noexcept { return text_; }

  // " at line L column C", pointing just past token `index`.
  std::string location_after(std::size_t index) const;

 private:
  Document() = default;
  friend class TapeBuilder;

  std::string_view text_;
  std::vector<Token> tokens_;
  std::deque<std::string> decoded_;  // texts that held escapes; deque keeps them in place
};

// " at line L column C" for the byte offset `offset` of `text`, counted as a JSON reader
// counts: columns are bytes since the last line feed, with `column_of_char` pointing at
// the byte at `offset` itself.
std::string location(std::string_view text, std::size_t offset, bool column_of_char);

}  // namespace corvane::json

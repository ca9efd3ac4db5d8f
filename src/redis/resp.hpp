#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

// RESP2 and RESP3 without sockets: replies as values, an incremental parser and the
// command encoder.
namespace corvane::redis {

enum class ReplyType : std::uint8_t {
  SimpleString,
  Error,  // simple error "-" and blob error "!"
  Integer,
  BulkString,
  Array,
  Nil,
  Map,
  Set,
  Double,
  Boolean,
  BigNumber,
  Verbatim,
  Push,
};

std::string_view reply_type_name(ReplyType type) noexcept;

struct Reply {
  ReplyType type = ReplyType::Nil;
  // SimpleString, Error, BulkString, BigNumber (its digits), Verbatim (without the format marker).
  std::string text;
  // Integer; Boolean as 0 or 1.
  std::int64_t integer = 0;
  double number = 0;
  // Array, Set, Push; a Map holds key, value, key, value...
  std::vector<Reply> elements;
  // An attribute sent before the reply, flattened like a map; usually empty.
  std::vector<Reply> attributes;

  bool is_error() const noexcept { return type == ReplyType::Error; }

  static Reply of(ReplyType type) {
    Reply reply;
    reply.type = type;
    return reply;
  }
  static Reply text_of(ReplyType type, std::string text) {
    auto reply = of(type);
    reply.text = std::move(text);
    return reply;
  }
  static Reply nil() { return of(ReplyType::Nil); }
  static Reply simple(std::string s) { return text_of(ReplyType::SimpleString, std::move(s)); }
  static Reply error(std::string s) { return text_of(ReplyType::Error, std::move(s)); }
  static Reply bulk(std::string s) { return text_of(ReplyType::BulkString, std::move(s)); }
  static Reply integer_of(std::int64_t v) {
    auto reply = of(ReplyType::Integer);
    reply.integer = v;
    return reply;
  }
  static Reply aggregate(ReplyType type, std::vector<Reply> elements) {
    auto reply = of(type);
    reply.elements = std::move(elements);
    return reply;
  }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// Replies from a byte stream that arrives in pieces of any size. State survives between
// calls, so a long reply is read once however it is cut.
class Parser {
 public:
  struct Step {
    std::size_t consumed = 0;    // bytes of the input that are now part of the parser's state
    std::optional<Reply> reply;  // set when a whole reply is complete
  };

  // Reads from `input` until one reply is complete or the input is used up. A protocol
  // violation is an error; the parser is then unusable, as is the stream it read.
  Result<Step> parse(std::string_view input);
  // No reply is partly read.
  bool between_replies() const noexcept { return stack_.empty() && !bulk_ && pending_attributes_.empty(); }

 private:
  struct Frame {
    Reply reply;
    std::size_t remaining;  // elements still to read (for a map, keys and values)
    bool attribute;         // the frame collects an attribute for the next reply
  };

  Result<bool> read_line(std::string_view line, std::optional<Reply>& done);
  bool complete(Reply reply, std::optional<Reply>& done);

  std::vector<Frame> stack_;
  std::vector<Reply> pending_attributes_;
  // A bulk header was read; its body of this many bytes (plus CRLF) comes next.
  std::optional<std::pair<ReplyType, std::size_t>> bulk_;
};

// One command: its name and arguments, each a byte string.
class Command {
 public:
  explicit Command(std::string_view name) { args_.emplace_back(name); }

  template <typename S>
  requires std::convertible_to<S, std::string_view> Command& arg(S&& value) & {
    args_.emplace_back(std::string_view(value));
    return *this;
  }
  template <typename S>
  requires std::convertible_to<S, std::string_view> Command && arg(S&& value) && {
    return std::move(arg(std::forward<S>(value)));
  }
  Command& arg(std::uint64_t value) &;
  Command&& arg(std::uint64_t value) && { return std::move(arg(value)); }

  const std::vector<std::string>& args() const noexcept { return args_; }

 private:
  std::vector<std::string> args_;
};

// Appends the command as a RESP array of bulk strings.
void encode(const Command& command, std::string& out);
std::string encode(const Command& command);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The bytes of every field and value: how much text there is to work through.
inline std::size_t text_size(const Pairs& pairs) noexcept {
  std::size_t size = 0;
  for (const auto& [field, value] : pairs) size += field.size() + value.size();
  return size;
}

// The bytes of every text in the reply and its elements.
std::size_t text_size(const Reply& reply) noexcept;

// The forms a reply is decoded into; an error reply has been turned into a failure before.
Result<std::optional<std::string>> to_optional_text(Reply reply);
Result<std::string> to_text(Reply reply);
Result<Pairs> to_pairs(Reply reply);

template <typename T>
struct ReplyForm;
template <>
struct ReplyForm<std::optional<std::string>> {
  static Result<std::optional<std::string>> decode(Reply r) { return to_optional_text(std::move(r)); }
};
template <>
struct ReplyForm<std::string> {
  static Result<std::string> decode(Reply r) { return to_text(std::move(r)); }
};
template <>
struct ReplyForm<Pairs> {
  static Result<Pairs> decode(Reply r) { return to_pairs(std::move(r)); }
};
template <>
struct ReplyForm<Reply> {
  static Result<Reply> decode(Reply r) { return r; }
};

}  // namespace corvane::redis

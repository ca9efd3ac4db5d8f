/*
 * Turns Redis wire bytes into Reply values and Command objects into wire bytes. Parser::parse
 * walks the input and hands header lines to read_line, which finishes a scalar at once, notes a
 * bulk body in bulk_ or opens a frame on stack_. Finished values go through complete, which folds
 * them into the innermost open frame until a top-level reply is left. Attributes wait in
 * pending_attributes_ for the value that follows them. The to_ functions take a finished Reply
 * apart into text or pairs and turn unsuitable types into failures.
 */
#include "redis/resp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "text/utf8.hpp"

namespace corvane::redis {
namespace {

// Bounds that no real server reply reaches; they keep a hostile stream from exhausting memory
// or the stack (replies are destroyed recursively).
constexpr std::size_t max_bulk_length = 512u * 1024 * 1024;
constexpr std::int64_t max_aggregate_count = std::int64_t{1} << 32;
constexpr std::size_t max_depth = 256;
constexpr std::size_t max_line_length = 64u * 1024;
// A header announces its count before any element has arrived, so only this many places are
// reserved up front; longer aggregates grow as their elements come in.
constexpr std::size_t max_reserve = 1024;

Failure protocol_error(std::string_view what) {
  return fail(fmt::format("Redis protocol error: {}", what));
}

// std::from_chars takes a minus sign but no plus, so one leading plus is removed first. The number
// must fill the whole text: "12x", an empty text and a value beyond 64 bits all give nullopt.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Works like parse_integer; std::from_chars also reads "inf" and "nan", so these need no case of
// their own.
std::optional<double> parse_double(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the form is checked, since the digits may exceed every built-in integer type and stay text.
// A sign without digits is refused.
bool is_big_number(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Failure incompatible(const Reply& reply, std::string_view form) {
  return fail(fmt::format("Response type not {} compatible: {} reply", form, reply_type_name(reply.type)));
}

// to_optional_text and to_text on a reply that is taken apart: its text is moved out.
Result<std::optional<std::string>> take_optional_text(Reply& reply) {
  switch (reply.type) {
    case ReplyType::Nil:
      return std::optional<std::string>();
    case ReplyType::BulkString:
    case ReplyType::SimpleString:
    case ReplyType::Verbatim:
      // Bulk strings may hold arbitrary bytes, so the check comes before the text is moved out as
      // a string.
      if (!text::valid_utf8(reply.text)) return fail("Response was not valid UTF-8");
      return std::optional<std::string>(std::move(reply.text));
    case ReplyType::Integer:
      return std::optional<std::string>(fmt::format("{}", reply.integer));
    case ReplyType::Double:
      return std::optional<std::string>(fmt::format("{}", reply.number));
    case ReplyType::Error:
      return fail(std::move(reply.text));
    default:
      return incompatible(reply, "string");
  }
}

Result<std::string> take_text(Reply& reply) {
  // With Nil turned away here, a successful take_optional_text holds a value, which the double
  // dereference below relies on.
  if (reply.type == ReplyType::Nil) return incompatible(reply, "string");
  auto text = take_optional_text(reply);
  if (!text) return std::move(text).failure();
  return std::move(**text);
}

}  // namespace

std::string_view reply_type_name(ReplyType type) noexcept {
  switch (type) {
    case ReplyType::SimpleString:
      return "simple string";
    case ReplyType::Error:
      return "error";
    case ReplyType::Integer:
      return "integer";
    case ReplyType::BulkString:
      return "bulk string";
    case ReplyType::Array:
      return "array";
    case ReplyType::Nil:
      return "nil";
    case ReplyType::Map:
      return "map";
    case ReplyType::Set:
      return "set";
    case ReplyType::Double:
      return "double";
    case ReplyType::Boolean:
      return "boolean";
    case ReplyType::BigNumber:
      return "big number";
    case ReplyType::Verbatim:
      return "verbatim string";
    case ReplyType::Push:
      return "push";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "unknown";
}

// `consumed` covers whole lines and whole bulk bodies only, so the caller must offer the unread
// tail again with more bytes behind it. For "$5\r\nhel" the header's 4 bytes are consumed and
// bulk_ remembers length 5; the next input has to start at "hel".
Result<Parser::Step> Parser::parse(std::string_view input) {
  std::size_t pos = 0;
  std::optional<Reply> done;
  while (!done) {
    if (bulk_) {
      auto [type, length] = *bulk_;
      // A body is taken in one piece, once it and its closing CRLF are all there; until then
      // nothing of it is consumed.
      if (input.size() - pos < length + 2) break;
      if (input.substr(pos + length, 2) != "\r\n") return protocol_error("bulk string without CRLF");
      auto reply = Reply::text_of(type, std::string(input.substr(pos, length)));
      pos += length + 2;
      bulk_.reset();
      // A verbatim body starts with a three-character format and a colon: "txt:Hello" is stored as
      // "Hello".
      if (type == ReplyType::Verbatim) {
        if (reply.text.size() < 4 || reply.text[3] != ':')
          return protocol_error("verbatim string without format");
        reply.text.erase(0, 4);
      }
      // The exchange leaves the pending list empty, so the next reply does not inherit these
      // attributes.
      if (!pending_attributes_.empty()) reply.attributes = std::exchange(pending_attributes_, {});
      complete(std::move(reply), done);
      continue;
    }
    auto eol = input.find("\r\n", pos);
    // An unfinished line stays unconsumed and is searched again on the next call; the length limit
    // stops a line that never ends from growing the caller's buffer.
    if (eol == std::string_view::npos) {
      if (input.size() - pos > max_line_length) return protocol_error("line too long");
      break;
    }
    auto line = input.substr(pos, eol - pos);
    pos = eol + 2;
    // Only failure matters here: a completed reply shows in `done`, which ends the loop and leaves
    // any bytes after it for the next call.
    auto ok = read_line(line, done);
    if (!ok) return std::move(ok).failure();
  }
  return Step{pos, std::move(done)};
}

// Handles one header line without its CRLF. The result is true when the line completed a top-level
// reply, and false when a body, further elements or, after an attribute, the reply itself must
// follow.
Result<bool> Parser::read_line(std::string_view line, std::optional<Reply>& done) {
  if (line.empty()) return protocol_error("empty line");
  char marker = line.front();
  auto rest = line.substr(1);
  auto scalar = [&](Reply reply) {
    if (!pending_attributes_.empty()) reply.attributes = std::exchange(pending_attributes_, {});
    return complete(std::move(reply), done);
  };
  switch (marker) {
    case '+':
      return scalar(Reply::simple(std::string(rest)));
    case '-':
      return scalar(Reply::error(std::string(rest)));
    case ':': {
      auto value = parse_integer(rest);
      if (!value) return protocol_error("invalid integer");
      return scalar(Reply::integer_of(*value));
    }
    case '_':
      if (!rest.empty()) return protocol_error("invalid null");
      return scalar(Reply::nil());
    case '#': {
      if (rest != "t" && rest != "f") return protocol_error("invalid boolean");
      auto boolean = Reply::of(ReplyType::Boolean);
      boolean.integer = rest == "t" ? 1 : 0;
      return scalar(std::move(boolean));
    }
    case ',': {
      auto value = parse_double(rest);
      if (!value) return protocol_error("invalid double");
      auto number = Reply::of(ReplyType::Double);
      number.number = *value;
      return scalar(std::move(number));
    }
    case '(':
      if (!is_big_number(rest)) return protocol_error("invalid big number");
      return scalar(
          Reply::text_of(ReplyType::BigNumber, std::string(rest.starts_with('+') ? rest.substr(1) : rest)));
    case '$':
    case '!':
    case '=': {
      auto length = parse_integer(rest);
      if (!length || *length < -1 || *length > static_cast<std::int64_t>(max_bulk_length)) {
        return protocol_error("invalid bulk length");
      }
      // Length -1 is the RESP2 null bulk string, which only "$" may carry.
      if (*length == -1) {
        if (marker != '$') return protocol_error("invalid bulk length");
        return scalar(Reply::nil());
      }
      auto type = marker == '$'   ? ReplyType::BulkString
                  : marker == '!' ? ReplyType::Error
                                  : ReplyType::Verbatim;
      // Length 0 goes this way too, because an empty body is still followed by its own CRLF.
      bulk_.emplace(type, static_cast<std::size_t>(*length));
      return false;
    }
    case '*':
    case '%':
    case '~':
    case '>':
    case '|': {
      auto count = parse_integer(rest);
      if (!count || *count < -1 || *count > max_aggregate_count)
        return protocol_error("invalid aggregate length");
      if (*count == -1) {
        if (marker != '*') return protocol_error("invalid aggregate length");
        return scalar(Reply::nil());
      }
      auto type = marker == '*'   ? ReplyType::Array
                  : marker == '~' ? ReplyType::Set
                  : marker == '>' ? ReplyType::Push
                                  : ReplyType::Map;
      // A map or attribute header counts pairs, while a frame counts single replies: "%2" waits
      // for 4 elements. Even the largest count doubled is 2^33, well within a 64-bit size.
      auto elements = static_cast<std::size_t>(*count) * (marker == '%' || marker == '|' ? 2 : 1);
      bool attribute = marker == '|';
      // An empty aggregate must be completed at once: no element would follow to close its frame,
      // and complete would decrement a `remaining` of 0 and wrap around. An empty attribute leaves
      // nothing to attach.
      if (elements == 0) {
        if (attribute) return false;
        return scalar(Reply::of(type));
      }
      if (stack_.size() >= max_depth) return protocol_error("replies nested too deeply");
      Frame frame{Reply::of(type), elements, attribute};
      frame.reply.elements.reserve(std::min(elements, max_reserve));
      // Attributes are claimed when the header is read; otherwise the first element inside the
      // aggregate would take them.
      if (!attribute) frame.reply.attributes = std::exchange(pending_attributes_, {});
      stack_.push_back(std::move(frame));
      return false;
    }
    default:
      return protocol_error(
          fmt::format("unknown reply type byte 0x{:02x}", static_cast<unsigned char>(marker)));
  }
}

// Adds a finished reply to the aggregate being read, closing every aggregate it fills; returns
// true when that finishes a whole top-level reply.
bool Parser::complete(Reply reply, std::optional<Reply>& done) {
  // One value can close several levels. In "*1\r\n*1\r\n:7\r\n" the 7 fills the inner array, which
  // becomes `reply` and fills the outer one; the stack is then empty and the outer array is the
  // result.
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    top.reply.elements.push_back(std::move(reply));
    if (--top.remaining > 0) return false;
    // The frame is moved out before pop_back, which destroys the element that `top` refers to.
    Frame finished = std::move(top);
    stack_.pop_back();
    // An attribute is not an element of the aggregate around it, so the parent's `remaining` stays
    // as it is and the elements wait for the next reply.
    if (finished.attribute) {
      pending_attributes_ = std::move(finished.reply.elements);
      return false;
    }
    reply = std::move(finished.reply);
  }
  done = std::move(reply);
  return true;
}

Command& Command::arg(std::uint64_t value) & {
  args_.push_back(fmt::format("{}", value));
  return *this;
}

// Lengths count bytes, so an argument may itself contain CRLF or zero bytes. GET with key "k"
// becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
void encode(const Command& command, std::string& out) {
  fmt::format_to(std::back_inserter(out), "*{}\r\n", command.args().size());
  for (const auto& a : command.args()) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", a.size());
    out += a;
    out += "\r\n";
  }
}

std::string encode(const Command& command) {
  std::string out;
  encode(command, out);
  return out;
}

// Recurses through the elements; attributes are left out of the sum.
std::size_t text_size(const Reply& reply) noexcept {
  std::size_t size = reply.text.size();
  for (const auto& element : reply.elements) size += text_size(element);
  return size;
}

Result<std::optional<std::string>> to_optional_text(Reply reply) {
  return take_optional_text(reply);
}

Result<std::string> to_text(Reply reply) {
  return take_text(reply);
}

// A hash arrives as a flat array in RESP2 and as a map in RESP3, and Reply stores both as
// alternating fields and values, so one loop serves both. Order and duplicate fields are kept, and
// Nil gives an empty list.
Result<Pairs> to_pairs(Reply reply) {
  switch (reply.type) {
    case ReplyType::Nil:
      return Pairs();
    case ReplyType::Map:
    case ReplyType::Array:
    case ReplyType::Set:
      break;
    case ReplyType::Error:
      return fail(std::move(reply.text));
    default:
      return incompatible(reply, "pair list");
  }
  // An even count is what lets the loop read element i + 1 without a bounds check.
  if (reply.elements.size() % 2 != 0) {
    return fail("Response type not pair list compatible: odd number of elements");
  }
  Pairs pairs;
  pairs.reserve(reply.elements.size() / 2);
  for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
    // A nil, an aggregate or invalid UTF-8 in any field or value fails the whole conversion; no
    // partial list is returned.
    auto field = take_text(reply.elements[i]);
    if (!field) return std::move(field).failure();
    auto value = take_text(reply.elements[i + 1]);
    if (!value) return std::move(value).failure();
    pairs.emplace_back(std::move(*field), std::move(*value));
  }
  return pairs;
}

}  // namespace corvane::redis

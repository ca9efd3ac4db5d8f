#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "redis/resp.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/long_work.hpp"

// The one place where list replies are given their room and compressed, as the request's
// accept-encoding asks.
namespace corvane::http::to_response {

// Room for a list's body, one object member per stored record in `entries`, so that the body
// is not copied whole as it grows (a copy of tens of megabytes is a long step): a record
// written again takes up to a quarter more than its stored text (fields left out there are
// written); `value_room`, when given, is the most each member's value takes instead.
std::size_t body_room(const redis::Pairs& entries, std::optional<std::size_t> value_room = std::nullopt);

// The first comma-separated piece of `accept_encoding` that, trimmed of blanks and tabs, is
// exactly one of "br", "lz4", "gzip", "deflate" or "identity"; a piece of the text itself.
// Quality values and the wildcard are not understood, so such pieces match nothing.
std::optional<std::string_view> pick_content_encoding(std::string_view accept_encoding);

// One body encoded as it is given, in pieces that lie one after another in memory that stays
// as it is until the end: when every piece but the last is a multiple of `piece_unit` long,
// the encoding is the same bytes however the body is cut.
inline constexpr std::size_t piece_unit = 64 * 1024;  // one LZ4 block
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Status put(std::string_view piece) = 0;
  // The whole encoding; the encoder is spent.
  virtual Result<std::string> finish() = 0;
};

// The encoder of "br", "lz4", "gzip" or "deflate", for a body of `size` bytes.
Result<std::unique_ptr<Encoder>> encoder_for(std::string_view coding, std::size_t size);

// 200 "application/json" with the body encoded and `content-encoding` naming the coding
// ("identity" included); 406 "accept encoding not supported" when no offered coding is
// named; 500 with the encoder's failure text. Equal input gives byte-identical replies. The
// encoding goes in steps of `work`, which ends before the reply is returned.
// A work abandoned by its client gets the answer that nobody receives: the server sends
// nothing for it.
Task<Response> to_response(std::string body, const Headers& request_headers, runtime::LongWork& work);

// What a list answers when its client has gone: nothing that is sent.
Response abandoned();
// What a list answers when its read fails: 500, the failure logged under `log_target`,
// unless the work was abandoned.
Response failed_read(std::string_view log_target, const Error& error, const runtime::LongWork& work);

}  // namespace corvane::http::to_response

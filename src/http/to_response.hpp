#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

// The one place where list replies are compressed, as the request's accept-encoding asks.
namespace corvane::http::to_response {

// The first comma-separated piece of `accept_encoding` that, trimmed of blanks and tabs, is
// exactly one of "br", "lz4", "gzip", "deflate" or "identity"; a piece of the text itself.
// Quality values and the wildcard are not understood, so such pieces match nothing.
std::optional<std::string_view> pick_content_encoding(std::string_view accept_encoding);

// 200 "application/json" with the body encoded and `content-encoding` naming the coding
// ("identity" included); 406 "accept encoding not supported" when no offered coding is
// named; 500 with the encoder's failure text. Equal input gives byte-identical replies.
Response to_response(std::string body, const Headers& request_headers);

}  // namespace corvane::http::to_response

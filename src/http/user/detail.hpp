#pragma once

#include <string>
#include <vector>

#include "http/message.hpp"

namespace corvane::http::user {

// The 200 reply of a user's detail with its photos. `pieces` is the record's text cut where the
// three photos go (json::write_around); each photo's Base64 goes out as the store gives the
// photo, at the client's pace, so a reply holds a few hundred KiB however large its photos. A
// photo that is missing, or fails before its first byte, is the empty text; one that fails
// after part of it went out cuts the reply.
Response detail_reply(std::vector<std::string> pieces, std::string id);

}  // namespace corvane::http::user

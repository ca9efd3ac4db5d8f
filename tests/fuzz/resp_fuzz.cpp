#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "redis/resp.hpp"
#include "redis/slots.hpp"

// Feeds the bytes to the parser in pieces whose size the first byte chooses, as a socket
// would cut them, and decodes every reply it yields in each form the service asks for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  corvane::redis::Parser parser;
  std::string buffer;
  std::size_t fed = 0;
  while (fed < input.size() || !buffer.empty()) {
    if (fed < input.size()) {
      auto n = std::min(piece, input.size() - fed);
      buffer.append(input.substr(fed, n));
      fed += n;
    }
    auto step = parser.parse(buffer);
    if (!step) return 0;
    buffer.erase(0, step->consumed);
    if (step->reply) {
      auto& reply = *step->reply;
      static_cast<void>(corvane::redis::to_optional_text(reply));
      static_cast<void>(corvane::redis::to_pairs(reply));
      static_cast<void>(corvane::redis::cluster::SlotMap::from_cluster_slots(reply, "127.0.0.1"));
      if (reply.is_error())
        static_cast<void>(corvane::redis::cluster::parse_redirect(reply.text, "127.0.0.1"));
    } else if (fed == input.size()) {
      break;
    }
  }
  return 0;
}

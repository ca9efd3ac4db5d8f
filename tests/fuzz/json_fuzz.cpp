#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/structs/envelope.hpp"
#include "http/structs/machine.hpp"
#include "json/json.hpp"

using corvane::http::structs::FlowIdBody;
using corvane::http::structs::MachineData;

// Arbitrary bytes through the two readers a machine report meets: the envelope from text,
// then its data as a machine record; whatever reads must write and read back the same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto body = corvane::json::read<FlowIdBody>(text)) {
    std::string written = corvane::json::write(*body);
    auto again = corvane::json::read<FlowIdBody>(written);
    if (!again || corvane::json::write(*again) != written) __builtin_trap();
    (void)corvane::json::from_value<MachineData>(body->data);
  }
  if (auto machine = corvane::json::read<MachineData>(text)) {
    std::string written = corvane::json::write(*machine);
    auto again = corvane::json::read<MachineData>(written);
    if (!again || corvane::json::write(*again) != written) __builtin_trap();
    if (corvane::json::write(corvane::json::to_value(*machine)) !=
        corvane::json::write(corvane::json::to_value(*again))) {
      __builtin_trap();
    }
  }
  return 0;
}

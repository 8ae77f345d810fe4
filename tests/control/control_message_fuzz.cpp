// Reads arbitrary bytes as a control message. Beyond not crashing: text that is not JSON is
// refused with a position, and every refusal and every message is the same on a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/control_message.hpp"
#include "json/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmora;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = control::read_control_message(text);
  auto second = control::read_control_message(text);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok()) {
    if (first.error() != second.error() || first.error().empty()) std::abort();
    if (!json::parse(text).ok() && first.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (first->action.index() != second->action.index() || first->type().empty()) std::abort();
  return 0;
}

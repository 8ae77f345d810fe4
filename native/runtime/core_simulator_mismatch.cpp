/*
 * Recognises a changed CoreSimulator by fixed phrases in a text and, for a whole error, by its
 * domain first.
 */
#include "native/runtime/core_simulator_mismatch.hpp"

namespace kelmora::native {

bool is_core_simulator_mismatch_text(std::string_view message) {
  if (message.find("CoreSimulator.framework was changed while the process was running") != std::string_view::npos)
    return true;
  // Both fragments are required, but each may stand anywhere and in either order.
  return message.find("Service version") != std::string_view::npos &&
         message.find("does not match expected service version") != std::string_view::npos;
}

bool reports_core_simulator_mismatch(const NativeError& error) {
  return error.domain == kCoreSimulatorErrorDomain && is_core_simulator_mismatch_text(error.description);
}

}  // namespace kelmora::native

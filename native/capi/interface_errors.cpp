/*
 * Builds NativeError values from string constants and caller data; domains and texts are copied
 * into std::string, so a result does not depend on the lifetime of its arguments.
 */
#include "native/capi/interface_errors.hpp"

#include <string>

namespace kelmora::native::capi {

NativeError unsupported_touch_phase_error(std::string_view phase) {
  return {std::string(kNativeBridgeDomain), 1, "Unsupported touch phase `" + std::string(phase) + "`."};
}

NativeError session_creation_threw_error(const NativeException& exception) {
  // With an empty reason and the name NSRangeException, the text ends in "threw:
  // NSRangeException".
  std::string cause = !exception.reason().empty() ? exception.reason()
                      : !exception.name().empty() ? exception.name()
                                                  : std::string("unknown Objective-C exception");
  return {std::string(kNativeBridgeDomain), 91, "Native simulator session creation threw: " + cause};
}

NativeError null_input_handle_error() {
  return {std::string(kNativeInputDomain), 1, "Native input handle is null."};
}

}  // namespace kelmora::native::capi

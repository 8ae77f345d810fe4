#pragma once
// A CoreSimulator framework or service that changed under the running process. Only an error
// that CoreSimulator itself reported counts: texts the native layer formats (which may echo a
// caller's UDID or other input) never do, whatever they contain.
#include <string_view>

#include "native/runtime/native_error.hpp"

namespace kelmora::native {

//! The domain of errors that come from CoreSimulator's own objects (service context, device
//! set, devices), passed through unchanged.
inline constexpr std::string_view kCoreSimulatorErrorDomain = "com.apple.CoreSimulator.SimError";

//! The two mismatch sentences: "CoreSimulator.framework was changed while the process was
//! running", or both "Service version" and "does not match expected service version"; plain,
//! case-sensitive substring tests anywhere in the text.
bool is_core_simulator_mismatch_text(std::string_view message);

//! A CoreSimulator error whose description holds a mismatch sentence.
bool reports_core_simulator_mismatch(const NativeError& error);

}  // namespace kelmora::native

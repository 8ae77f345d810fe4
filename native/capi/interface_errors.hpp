#pragma once
// The native errors that the C interface itself creates.
#include <string_view>

#include "native/runtime/native_error.hpp"
#include "native/runtime/native_exception.hpp"

namespace kelmora::native::capi {

inline constexpr std::string_view kNativeBridgeDomain = "KelMora.NativeBridge";
inline constexpr std::string_view kNativeInputDomain = "KelMora.NativeInput";

//! Code 1 of the bridge domain, naming the phase exactly as it was passed.
NativeError unsupported_touch_phase_error(std::string_view phase);
//! Code 91 of the bridge domain, from the exception's reason, else its name.
NativeError session_creation_threw_error(const NativeException& exception);
//! Code 1 of the input domain.
NativeError null_input_handle_error();

}  // namespace kelmora::native::capi

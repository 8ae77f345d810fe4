#pragma once
// What the C interface's input functions share: the input handle, attaching an input bridge
// for a UDID (sized from the device's profile), the simulator record lookup and the touch phase
// words.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "native/display/display_bridge.hpp"
#include "native/runtime/native_error.hpp"
#include "zrp_native.h"

//! The persistent input handle: one bridge attached without its display.
struct zrp_native_input {
  std::shared_ptr<kelmora::native::display::VQPrivateSimulatorDisplayBridge> bridge;
};

namespace kelmora::native::capi {

//! The record of `udid` from a fresh simulator-tool wrapper; the error text goes to `error`.
std::optional<nlohmann::ordered_json> ZRPSimulatorRecordForUDID(const char* udid, char** error);

//! A bridge attached to `udid` without its display, its input size set from the device
//! profile's display pixel size when both sides are above 0; none with the error text stored.
std::shared_ptr<display::VQPrivateSimulatorDisplayBridge> ZRPInputBridgeForUDID(const char* udid, char** error);

//! "began" 0, "moved" 1, "ended" 2, "cancelled" 3 after lower-casing; else the code-1 error.
error::Result<std::uint32_t, NativeError> ZRPTouchPhaseFromString(const char* phase);

}  // namespace kelmora::native::capi

// The exported input functions: one-shot inputs (attach, send, disconnect) and the persistent
// input handle. Every function holds its own pool for its whole body.
#include <memory>

#include "native/capi/boundary.hpp"
#include "native/capi/conversions.hpp"
#include "native/capi/input_bridge.hpp"
#include "native/capi/interface_errors.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "zrp_native.h"

using kelmora::native::AutoreleasePool;
using kelmora::native::display::BridgeResult;
using kelmora::native::display::VQPrivateSimulatorDisplayBridge;
namespace capi = kelmora::native::capi;

namespace {

// Maps a bridge result to the C convention: true leaves `error` untouched, false comes with the
// description stored in it.
bool report(const BridgeResult<void>& result, char** error) {
  if (result.ok()) return true;
  capi::ZRPSetErrorMessage(error, result.error());
  return false;
}

// One input through a fresh bridge: attach, send, disconnect (whatever the send gave).
template <class Send>
bool one_shot(const char* udid, char** error, Send send) {
  AutoreleasePool pool;
  // Each one-shot call pays for a full attach, including the display size lookup, and shares no
  // bridge with the next call. A series of inputs is cheaper through the persistent handle.
  auto bridge = capi::ZRPInputBridgeForUDID(udid, error);
  if (!bridge) return false;
  // The result is kept rather than returned at once, so that the bridge is disconnected on success
  // and failure alike before the outcome is reported.
  BridgeResult<void> result = send(*bridge);
  bridge->disconnect();
  return report(result, error);
}

template <class Send>
bool with_handle(zrp_native_input* input, char** error, Send send) {
  AutoreleasePool pool;
  // NULL is the one bad handle that can be detected. Any other value must come from
  // zrp_native_input_create and must not have been destroyed yet.
  if (input == nullptr) {
    capi::ZRPSetErrorMessage(error, capi::null_input_handle_error());
    return false;
  }
  // The bridge is dereferenced without a test because a handle is created only around a non-null
  // one. It is left connected for the next call.
  return report(send(*input->bridge), error);
}

template <class Send>
bool touch_with_handle(zrp_native_input* input, const char* phase, char** error, Send send) {
  AutoreleasePool pool;
  // The handle is checked before the phase, so a call with both wrong reports the NULL handle.
  if (input == nullptr) {
    capi::ZRPSetErrorMessage(error, capi::null_input_handle_error());
    return false;
  }
  auto number = capi::ZRPTouchPhaseFromString(phase);
  if (!number.ok()) {
    capi::ZRPSetErrorMessage(error, number.error());
    return false;
  }
  // The parsed phase number is handed to `send`, so the touch functions below differ just in the
  // bridge method and coordinates they pass. No phase is remembered between calls: the caller must
  // send "began", "moved" and "ended" in order.
  return report(send(*input->bridge, *number), error);
}

std::optional<std::uint32_t> optional_if(bool present, std::uint32_t value) {
  // A present zero stays distinct from an absent value: (true, 0) gives an optional holding 0,
  // while (false, 7) gives none and drops the 7.
  return present ? std::optional<std::uint32_t>(value) : std::nullopt;
}

}  // namespace

// ---- One-shot input ---------------------------------------------------------------------------

extern "C" bool zrp_native_send_touch(const char* udid, const char* phase, double x, double y, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    AutoreleasePool pool;
    auto bridge = capi::ZRPInputBridgeForUDID(udid, error);
    if (!bridge) return false;
    // The phase is parsed after the attach, so a call with both a bad UDID and a bad phase reports
    // the UDID's error.
    auto number = capi::ZRPTouchPhaseFromString(phase);
    if (!number.ok()) {
      capi::ZRPSetErrorMessage(error, number.error());
      // This function does not go through one_shot, so each path out after the attach has to
      // disconnect the bridge itself.
      bridge->disconnect();
      return false;
    }
    auto result = bridge->sendTouchAtNormalizedX(x, y, *number);
    bridge->disconnect();
    return report(result, error);
  });
}

extern "C" bool zrp_native_send_key(const char* udid, uint16_t usage, uint32_t modifiers, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.sendKeyCode(usage, modifiers); });
  });
}

extern "C" bool zrp_native_press_home(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.pressHomeButton(); });
  });
}

extern "C" bool zrp_native_open_app_switcher(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.openAppSwitcher(); });
  });
}

extern "C" bool zrp_native_press_button(const char* udid, const char* button, uint32_t duration_ms, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    // The name is converted before the attach; NULL or non-UTF-8 text becomes the empty name, and
    // the bridge's result tells whether it was accepted.
    const std::string name = capi::text_argument(button);
    return one_shot(udid, error,
                    [&](VQPrivateSimulatorDisplayBridge& b) { return b.pressHardwareButtonNamed(name, duration_ms); });
  });
}

extern "C" bool zrp_native_send_button(const char* udid, const char* button, bool pressed, bool has_usage,
                                       uint32_t usage_page, uint32_t usage, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string name = capi::text_argument(button);
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) {
      // One flag governs both values, so the page and the usage reach the bridge together or not
      // at all.
      return b.sendHardwareButtonNamed(name, pressed, optional_if(has_usage, usage_page), optional_if(has_usage, usage));
    });
  });
}

extern "C" bool zrp_native_rotate_crown(const char* udid, double delta, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.rotateDigitalCrownByDelta(delta); });
  });
}

extern "C" bool zrp_native_rotate_right(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.rotateRight(); });
  });
}

extern "C" bool zrp_native_rotate_left(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return one_shot(udid, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.rotateLeft(); });
  });
}

// ---- Persistent input handle -------------------------------------------------------------------

extern "C" zrp_native_input* zrp_native_input_create(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> zrp_native_input* {
    AutoreleasePool pool;
    auto bridge = capi::ZRPInputBridgeForUDID(udid, error);
    if (!bridge) return nullptr;
    // The handle takes over the bridge's shared pointer and is allocated only after the null test
    // above, which is what lets the other handle functions use `bridge` unchecked. The caller must
    // pass it to zrp_native_input_destroy.
    return new zrp_native_input{std::move(bridge)};
  });
}

extern "C" void zrp_native_input_destroy(zrp_native_input* input) {
  capi::ZRPGuardedCall([&] {
    if (input == nullptr) return;
    AutoreleasePool pool;
    // Deleting the handle merely drops its share of the bridge, so the connection is closed
    // explicitly first. No other call may be using the handle at this point, as its memory goes
    // next.
    input->bridge->disconnect();
    delete input;
  });
}

extern "C" bool zrp_native_input_display_size(zrp_native_input* input, double* width, double* height) {
  // With no error slot to fill, the guard is called directly with a handler that does nothing: a
  // throw simply answers false.
  return kelmora::native::guard_c_entry(false, [&]() -> bool {
    AutoreleasePool pool;
    if (input == nullptr) return false;
    auto size = input->bridge->displaySize();
    // Either output may be NULL when the caller does not need it. The sizes are written before
    // they are judged, so a 0 by 0 display stores two zeros and returns false, whereas a NULL
    // handle leaves both outputs untouched.
    if (width) *width = size.width;
    if (height) *height = size.height;
    return size.width > 0 && size.height > 0;
  }, [](auto) {});
}

extern "C" bool zrp_native_input_send_touch(zrp_native_input* input, const char* phase, double x, double y,
                                            char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return touch_with_handle(input, phase, error, [&](VQPrivateSimulatorDisplayBridge& b, std::uint32_t p) {
      // For "moved", `p` arrives as 1. The coordinates are passed on as given, with no clamping at
      // this level.
      return b.sendTouchAtNormalizedX(x, y, p);
    });
  });
}

extern "C" bool zrp_native_input_send_edge_touch(zrp_native_input* input, const char* phase, uint32_t edge, double x,
                                                 double y, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return touch_with_handle(input, phase, error, [&](VQPrivateSimulatorDisplayBridge& b, std::uint32_t p) {
      // The C signature has the edge before the coordinates, but the bridge takes it last, after
      // the phase. Both are 32-bit unsigned integers, so the compiler would not notice a swap.
      return b.sendEdgeTouchAtNormalizedX(x, y, p, edge);
    });
  });
}

extern "C" bool zrp_native_input_send_multitouch(zrp_native_input* input, const char* phase, double x1, double y1,
                                                 double x2, double y2, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return touch_with_handle(input, phase, error, [&](VQPrivateSimulatorDisplayBridge& b, std::uint32_t p) {
      // One phase covers both points: "began" sends (x1, y1) and (x2, y2) together with phase 0,
      // so the two fingers cannot begin or end separately through this function.
      return b.sendMultiTouchAtNormalizedX1(x1, y1, x2, y2, p);
    });
  });
}

extern "C" bool zrp_native_input_send_key(zrp_native_input* input, uint16_t usage, uint32_t modifiers, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_handle(input, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.sendKeyCode(usage, modifiers); });
  });
}

extern "C" bool zrp_native_input_send_key_event(zrp_native_input* input, uint16_t usage, bool down, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    // Each call sends one key state and takes no modifiers. Nothing here pairs a press with its
    // release, so the caller must send the matching `down` false itself.
    return with_handle(input, error, [&](VQPrivateSimulatorDisplayBridge& b) { return b.sendKeyCodeDown(usage, down); });
  });
}

/*
 * Attaches an input bridge for a UDID and gives it the pixel size of the device's display. The
 * size is found in steps, from simulator record to device name to chrome profile, on a second
 * thread while the bridge attaches, and is applied afterwards. A size that cannot be found is not
 * a failure: the bridge is returned without one. The record lookup and the touch phase mapping
 * stand apart from that path and serve other C functions too.
 */
#include "native/capi/input_bridge.hpp"

#include <future>
#include <system_error>

#include "native/capi/conversions.hpp"
#include "native/capi/interface_errors.hpp"
#include "native/chrome/chrome_renderer.hpp"
#include "native/simctl/simctl.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::capi {

std::optional<nlohmann::ordered_json> ZRPSimulatorRecordForUDID(const char* udid, char** error) {
  auto record = simctl::ZRPSimctl().simulatorWithUDID(text_argument(udid));
  if (!record.ok()) {
    ZRPSetErrorMessage(error, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

namespace {

// The display pixel size of the device's profile, found through its record's device type name.
std::optional<display::DisplaySize> profile_display_size(const char* udid) {
  std::string device_name;
  // The size is optional, so the lookup gets no error slot; a failed one just leaves the name
  // empty for the profile query below.
  if (auto record = ZRPSimulatorRecordForUDID(udid, nullptr)) {
    for (const char* key : {"deviceTypeName", "name"}) {
      auto found = record->find(key);
      if (found != record->end() && found->is_string()) {
        device_name = found->get<std::string>();
        break;
      }
    }
  }
  auto size = chrome::displayPixelSizeForDeviceName(device_name);
  // Written as !(side > 0), the test also turns away a NaN side, which `side <= 0` would let
  // through.
  if (!size.ok() || !(size->width > 0) || !(size->height > 0)) return std::nullopt;
  return display::DisplaySize{size->width, size->height};
}

}  // namespace

std::shared_ptr<display::VQPrivateSimulatorDisplayBridge> ZRPInputBridgeForUDID(const char* udid, char** error) {
  // The size is looked up during the HID warm-up, once the device is found.
  std::future<std::optional<display::DisplaySize>> size;
  auto bridge = display::VQPrivateSimulatorDisplayBridge::initWithUDID(text_argument(udid), false, [&] {
    try {
      // launch::async starts a thread at once, where a deferred task would wait for get() and save
      // no time. The thread reads the caller's `udid` pointer, which stays valid because a future
      // from std::async blocks in its destructor until the task ends, even on the early return
      // below.
      size = std::async(std::launch::async, [udid] { return profile_display_size(udid); });
    } catch (const std::system_error&) {
      // No thread to spare: looked up after the attach.
    }
  });
  if (!bridge.ok()) {
    ZRPSetErrorMessage(error, bridge.error());
    return nullptr;
  }
  // The future is invalid when the callback did not run or no thread could be started; the lookup
  // then happens here on the calling thread. get() waits for the result and rethrows anything the
  // task threw.
  if (auto found = size.valid() ? size.get() : profile_display_size(udid)) (*bridge)->updateInputDisplaySize(*found);
  return std::move(*bridge);
}

error::Result<std::uint32_t, NativeError> ZRPTouchPhaseFromString(const char* phase) {
  const std::string word = text_argument(phase);
  const std::string lowered = text::ascii_lower(word);
  if (lowered == "began") return 0u;
  if (lowered == "moved") return 1u;
  if (lowered == "ended") return 2u;
  if (lowered == "cancelled") return 3u;
  // The error receives the word as the caller wrote it, not the lowered form: "Began" becomes
  // "began" and gives 0, while "Hover" fails and is passed on as "Hover". A NULL phase reads as
  // the empty text and fails too.
  return unsupported_touch_phase_error(word);
}

}  // namespace kelmora::native::capi

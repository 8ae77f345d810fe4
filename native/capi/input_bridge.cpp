#include "native/capi/input_bridge.hpp"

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

std::shared_ptr<display::VQPrivateSimulatorDisplayBridge> ZRPInputBridgeForUDID(const char* udid, char** error) {
  auto bridge = display::VQPrivateSimulatorDisplayBridge::initWithUDID(text_argument(udid), false);
  if (!bridge.ok()) {
    ZRPSetErrorMessage(error, bridge.error());
    return nullptr;
  }
  std::string device_name;
  if (auto record = ZRPSimulatorRecordForUDID(udid, nullptr)) {
    for (const char* key : {"deviceTypeName", "name"}) {
      auto found = record->find(key);
      if (found != record->end() && found->is_string()) {
        device_name = found->get<std::string>();
        break;
      }
    }
  }
  if (auto size = chrome::displayPixelSizeForDeviceName(device_name); size.ok() && size->width > 0 && size->height > 0)
    (*bridge)->updateInputDisplaySize({size->width, size->height});
  return std::move(*bridge);
}

error::Result<std::uint32_t, NativeError> ZRPTouchPhaseFromString(const char* phase) {
  const std::string word = text_argument(phase);
  const std::string lowered = text::ascii_lower(word);
  if (lowered == "began") return 0u;
  if (lowered == "moved") return 1u;
  if (lowered == "ended") return 2u;
  if (lowered == "cancelled") return 3u;
  return unsupported_touch_phase_error(word);
}

}  // namespace kelmora::native::capi

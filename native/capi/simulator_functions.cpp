// The exported simulator operations over the simulator tool.
#include "native/capi/boundary.hpp"

#include <nlohmann/json.hpp>
#include "native/capi/conversions.hpp"
#include "native/capi/simctl_action.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "native/simctl/simctl.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;

extern "C" char* zrp_native_list_simulators(char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    kelmora::native::AutoreleasePool pool;
    auto list = kelmora::native::simctl::ZRPSimctl().listSimulatorsWithError();
    if (!list.ok()) {
      capi::ZRPSetErrorMessage(error, list.error());
      return nullptr;
    }
    // The array is created explicitly so that an empty list gives {"simulators":[]}. Without it
    // the key would be missing or null when no record is pushed.
    nlohmann::ordered_json envelope = {{"simulators", nlohmann::ordered_json::array()}};
    // The records are moved out, so the list must not be read after this loop.
    for (auto& record : *list) envelope["simulators"].push_back(std::move(record));
    return capi::ZRPJSONStringFromObject(envelope, error);
  });
}

// The window is set through a static method, so it is not tied to one ZRPSimctl object. That
// matters because the functions here create a fresh object for each call. There is no error slot,
// so a failure is not reported to the caller.
extern "C" void zrp_native_reuse_simulator_list(uint32_t window_ms) {
  kelmora::native::guard_c_entry(
      [&] { kelmora::native::simctl::ZRPSimctl::reuseListWithin(std::chrono::milliseconds(window_ms)); });
}

using capi::ZRPPerformSimctlAction;

extern "C" bool zrp_native_shutdown_simulator(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid);
    // The ZRPSimctl is a temporary made by the helper; it must not be kept beyond this call.
    return ZRPPerformSimctlAction(error, [&](const auto& simctl) { return simctl.shutdownSimulatorWithUDID(id); });
  });
}

extern "C" bool zrp_native_erase_simulator(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid);
    return ZRPPerformSimctlAction(error, [&](const auto& simctl) { return simctl.eraseSimulatorWithUDID(id); });
  });
}

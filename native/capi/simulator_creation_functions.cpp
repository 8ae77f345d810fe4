// The exported boot, creation and creation-options operations.
#include "native/capi/boundary.hpp"

#include <nlohmann/json.hpp>
#include "native/capi/conversions.hpp"
#include "native/capi/simctl_action.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "native/simctl/simctl.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;
using kelmora::native::simctl::ZRPSimctl;

extern "C" bool zrp_native_boot_simulator(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid);
    // The action runs before ZRPPerformSimctlAction returns, so capturing the local id by
    // reference is sound. That helper also opens the autorelease pool, which is why none is
    // declared here.
    return capi::ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.bootSimulatorWithUDID(id); });
  });
}

extern "C" char* zrp_native_simulator_creation_options(char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    // This function does not go through ZRPPerformSimctlAction, since it returns data and not a
    // yes or no, so it has to hold its own pool.
    kelmora::native::AutoreleasePool pool;
    auto options = ZRPSimctl().simulatorCreationOptionsWithError();
    if (!options.ok()) {
      capi::ZRPSetErrorMessage(error, options.error());
      return nullptr;
    }
    // The returned text belongs to the caller, who releases it with zrp_native_free_string.
    return capi::ZRPJSONStringFromObject(nlohmann::ordered_json(*options), error);
  });
}

extern "C" char* zrp_native_create_simulator(const char* name, const char* device_type_identifier,
                                             const char* runtime_identifier, const char* paired_watch_name,
                                             const char* paired_watch_device_type_identifier,
                                             const char* paired_watch_runtime_identifier, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    kelmora::native::AutoreleasePool pool;
    // Name and device type are converted as plain text, while the runtime and the three watch
    // values use the optional conversion, so that a value left out can be told from one given.
    // Which combinations are accepted is decided by createSimulatorWithName.
    auto created = ZRPSimctl().createSimulatorWithName(
        capi::text_argument(name), capi::text_argument(device_type_identifier),
        capi::optional_text_argument(runtime_identifier), capi::optional_text_argument(paired_watch_name),
        capi::optional_text_argument(paired_watch_device_type_identifier),
        capi::optional_text_argument(paired_watch_runtime_identifier));
    if (!created.ok()) {
      capi::ZRPSetErrorMessage(error, created.error());
      return nullptr;
    }
    return capi::ZRPJSONStringFromObject(nlohmann::ordered_json(*created), error);
  });
}

// The exported app, pasteboard, URL, appearance and recent-log operations over the simulator
// tool: each creates a fresh `ZRPSimctl` for its one call.
#include "native/capi/boundary.hpp"

#include <nlohmann/json.hpp>
#include "native/capi/conversions.hpp"
#include "native/capi/simctl_action.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "native/simctl/simctl.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;
using kelmora::native::simctl::ZRPSimctl;
using capi::ZRPPerformSimctlAction;

// Both C strings are copied into owned std::string values first, and a NULL or non-UTF-8 argument
// becomes the empty text instead of failing here. The action then reports its own failure through
// `error`, while the surrounding guard turns anything thrown into false plus a message.
extern "C" bool zrp_native_install_app(const char* udid, const char* path, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid), app = capi::text_argument(path);
    // The tool method takes the app first and the UDID second, the reverse of the C signature.
    // Both are std::string, so swapping them would still compile.
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.installAppAtPath(app, id); });
  });
}

extern "C" bool zrp_native_uninstall_app(const char* udid, const char* bundle_id, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid), bundle = capi::text_argument(bundle_id);
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.uninstallBundleID(bundle, id); });
  });
}

extern "C" bool zrp_native_open_url(const char* udid, const char* url, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid), link = capi::text_argument(url);
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.openURL(link, id); });
  });
}

extern "C" bool zrp_native_launch_bundle(const char* udid, const char* bundle_id, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid), bundle = capi::text_argument(bundle_id);
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.launchBundleID(bundle, id); });
  });
}

extern "C" bool zrp_native_clear_app_data(const char* udid, const char* bundle_id, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid), bundle = capi::text_argument(bundle_id);
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.clearAppData(bundle, id); });
  });
}

extern "C" bool zrp_native_relaunch_bundle(const char* udid, const char* bundle_id, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid), bundle = capi::text_argument(bundle_id);
    // The extra `true` is the sole difference from zrp_native_launch_bundle, which calls the same
    // method without a third argument.
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.launchBundleID(bundle, id, true); });
  });
}

extern "C" bool zrp_native_toggle_appearance(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string id = capi::text_argument(udid);
    // The result carries success or failure alone, so the caller does not learn which appearance
    // is now in force.
    return ZRPPerformSimctlAction(error,
                                  [&](const ZRPSimctl& simctl) { return simctl.toggleAppearanceForSimulatorUDID(id); });
  });
}

extern "C" bool zrp_native_set_pasteboard_text(const char* udid, const char* text, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    // A NULL or non-UTF-8 `text` arrives here as the empty text, so the pasteboard call still
    // runs, with empty content.
    const std::string id = capi::text_argument(udid), content = capi::text_argument(text);
    return ZRPPerformSimctlAction(error, [&](const ZRPSimctl& simctl) { return simctl.setPasteboardText(content, id); });
  });
}

extern "C" char* zrp_native_get_pasteboard_text(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    // This function has a value to hand back, so it opens its own pool and checks the result
    // itself instead of going through ZRPPerformSimctlAction. The pool is declared first and is
    // therefore destroyed last, after the result.
    kelmora::native::AutoreleasePool pool;
    auto text = ZRPSimctl().pasteboardTextForSimulatorUDID(capi::text_argument(udid));
    if (!text.ok()) {
      capi::ZRPSetErrorMessage(error, text.error());
      return nullptr;
    }
    // The copy is plain heap memory that outlives the pool, and the caller must free it. An empty
    // pasteboard text comes back as "", not NULL, so NULL can be read as failure.
    return capi::ZRPCopyCString(*text);
  });
}

extern "C" char* zrp_native_recent_logs(const char* udid, double seconds, uint64_t limit, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    kelmora::native::AutoreleasePool pool;
    auto entries = ZRPSimctl().recentLogEntriesForSimulatorUDID(capi::text_argument(udid), seconds, limit);
    if (!entries.ok()) {
      capi::ZRPSetErrorMessage(error, entries.error());
      return nullptr;
    }
    // The array is created up front, so a query that finds nothing still gives {"entries":[]} and
    // not an object without the key.
    nlohmann::ordered_json envelope = {{"entries", nlohmann::ordered_json::array()}};
    // Each entry is moved out of the result, keeping the order it had; `entries` must not be read
    // after this loop.
    for (auto& entry : *entries) envelope["entries"].push_back(std::move(entry));
    // The JSON writer stores its own error text and returns NULL on failure, so its answer can be
    // returned unchecked.
    return capi::ZRPJSONStringFromObject(envelope, error);
  });
}

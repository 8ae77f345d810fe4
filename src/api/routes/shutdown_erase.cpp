/*
 * Shuts down or erases a device, with a separate road for Android and for iOS. Both iOS routes go
 * through `forget_and_run`, which takes the bridge method to call and the answer to give on
 * success, so they differ only in those two arguments. The Android branches call their own device
 * jobs and answer in the callback. A failure at a step that reports one ends the request with its
 * error response.
 */
#include "api/routes/shutdown_erase.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "android/android_management.hpp"
#include "android/device_jobs.hpp"
#include "api/error_response.hpp"
#include "api/request_checks.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "api/routes/simulator_bindings.hpp"
#include "native/native_bridge.hpp"
#include "simulators/registry.hpp"

namespace kelmora::api::routes {

namespace {

using Operation = error::AppResult<void> (native::bridge::NativeBridge::*)(std::string_view) const;

//! The iOS road of both routes; `answer` runs after a successful native call.
void forget_and_run(const AppState& state, const std::string& udid, Operation operation, http::Responder respond,
                    std::function<void(const AppState&, std::string, http::Responder)> answer) {
  // Checked before the cache and registry are touched, so a refused id changes no state.
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));
  // The snapshots and the session are dropped before the tool runs, so nothing describing the old
  // device is served while it stops or is wiped. They stay dropped even if the native call then
  // fails.
  state.accessibility_cache.invalidate(udid);
  state.registry.forget(udid);
  // The bridge is made inside the job and the method called through the pointer. The method takes
  // a view, which points into the lambda's own copy of the UDID and so stays valid for the whole
  // call.
  run_bridge_action<void>(
      *state.blocking_pool, [udid, operation] { return (native::bridge::NativeBridge().*operation)(udid); },
      [state, udid, respond, answer](error::AppResult<void> result) {
        if (!result.ok()) return respond(error_response(result.error()));
        answer(state, udid, respond);
      });
}

}  // namespace

void shutdown_simulator(const AppState& state, http::Request request, http::Responder respond) {
  std::string id(request.param("udid").value_or(""));
  if (android::is_android_id(id))
    return android::shutdown_android_device(*state.blocking_pool, id, [state, id, respond](error::AppResult<void> stopped) {
      if (!stopped.ok()) return respond(error_response(stopped.error()));
      // The record is read only after the stop has succeeded, so the reply shows the device as it
      // is afterwards. If this read fails, the request reports an error although the device has
      // stopped.
      android_simulator_payload(*state.blocking_pool, id, [respond](error::AppResult<nlohmann::json> payload) {
        if (!payload.ok()) return respond(error_response(payload.error()));
        respond(http::Response::json(200, payload->dump()));
      });
    });
  forget_and_run(state, id, &native::bridge::NativeBridge::shutdown_simulator,
                 respond, [](const AppState& state, std::string udid, http::Responder respond) {
                   // As on the Android road, the record is fetched after the stop and not before.
                   simulator_payload(state, std::move(udid), [respond](error::AppResult<nlohmann::json> payload) {
                     if (!payload.ok()) return respond(error_response(payload.error()));
                     respond(http::Response::json(200, payload->dump()));
                   });
                 });
}

void erase_simulator(const AppState& state, http::Request request, http::Responder respond) {
  std::string id(request.param("udid").value_or(""));
  if (android::is_android_id(id))
    return android::erase_android_device(*state.blocking_pool, id, [respond](error::AppResult<void> erased) {
      if (!erased.ok()) return respond(error_response(erased.error()));
      respond(http::Response::json(200, R"({"ok":true})"));
    });
  // Erase has no record to fetch, so its answer ignores the state and the UDID.
  forget_and_run(state, id, &native::bridge::NativeBridge::erase_simulator,
                 respond, [](const AppState&, std::string, http::Responder respond) {
                   respond(http::Response::json(200, R"({"ok":true})"));
                 });
}

}  // namespace kelmora::api::routes

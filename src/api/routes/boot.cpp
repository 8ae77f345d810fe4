/*
 * Boots a device and answers with its listing record. The HTTP handler picks the Android or iOS
 * path by the id, and both end in the same continuation, which turns a boot error into an error
 * response or else asks for the record. The iOS path clears cached state first, boots on the
 * blocking pool and then warms the accessibility cache before reporting success.
 */
#include "api/routes/boot.hpp"

#include <nlohmann/json.hpp>

#include "api/error_response.hpp"
#include "android/android_management.hpp"
#include "android/device_jobs.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "accessibility/warmup.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"
#include "api/routes/simulator_bindings.hpp"
#include "native/native_bridge.hpp"
#include "simulators/registry.hpp"

namespace kelmora::api::routes {

void boot_ios_device(const AppState& state, std::string udid, BootDone done) {
  state.accessibility_cache.invalidate(udid);
  state.registry.forget(udid);
  run_bridge_action<void>(
      *state.blocking_pool, [udid] { return native::bridge::NativeBridge().boot_simulator(udid); },
      [state, udid, done](error::AppResult<void> booted) {
        if (!booted.ok()) return done(std::move(booted));
        // The generation is taken once the boot has succeeded, so the warm-up gets the value
        // current then, not the one from before the boot. Its callback carries no result, so
        // `done` reports success.
        warm_accessibility_cache(state, udid, state.accessibility_cache.generation(udid), [done] { done({}); });
      });
}

void boot_simulator(const AppState& state, http::Request request, http::Responder respond) {
  std::string id(request.param("udid").value_or(""));
  auto answer = [state, id, respond](error::AppResult<void> booted) {
    if (!booted.ok()) return respond(error_response(booted.error()));
    // A failed listing answers with an error even though the device has booted by then.
    simulator_payload(state, id, [respond](error::AppResult<nlohmann::json> payload) {
      if (!payload.ok()) return respond(error_response(payload.error()));
      respond(http::Response::json(200, payload->dump()));
    });
  };
  if (android::is_android_id(id)) return boot_android_device(*state.blocking_pool, id, answer);
  boot_ios_device(state, id, answer);
}

}  // namespace kelmora::api::routes

/*
 * Wraps bridge calls into jobs for the blocking pool, so that slow tool runs stay off the caller's
 * thread. Each function copies its arguments into a lambda, because the job may start after the
 * function has returned, and passes `done` on to receive the result or the error. Steps that
 * belong together, such as boot and wait or press and release, share one lambda and so run in
 * order on one thread.
 */
#include "android/device_jobs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "runtime/stoppable_pause.hpp"

#include "android/sdk_tools.hpp"

namespace kelmora::android {

using Json = nlohmann::json;

namespace {

// One failed listing fails the whole call. Each device is moved into device_value, so the listing
// must not be read again afterwards.
error::AppResult<std::vector<Json>> device_values(const AndroidBridge& bridge) {
  auto devices = bridge.list_devices();
  if (!devices.ok()) return std::move(devices).error();
  std::vector<Json> values;
  values.reserve(devices->size());
  for (auto& device : *devices) values.push_back(bridge.device_value(std::move(device)));
  return values;
}

}  // namespace

// When the emulator tool is missing, `done` runs on the caller's own thread before this function
// returns, so a caller must not hold a lock that `done` needs.
void android_device_values(const std::shared_ptr<runtime::BlockingPool>& pool, AndroidValuesDone done) {
  // Without the emulator tool there is no AVD to list (the bridge's own first check): no job.
  if (!path_exists(emulator_path())) return done(std::vector<Json>{});
  run_android_action<std::vector<Json>>(*pool, device_values, std::move(done));
}

void android_simulator_payload(runtime::BlockingPool& pool, std::string id, AndroidValueDone done) {
  run_android_action<Json>(
      pool,
      [id](const AndroidBridge& bridge) -> error::AppResult<Json> {
        // Builds the records of all AVDs and then searches them for `id`. The id's form is not
        // checked, so a malformed id ends in the same NotFound as an unknown one.
        auto values = device_values(bridge);
        if (!values.ok()) return std::move(values).error();
        for (auto& value : *values) {
          const auto udid = value.find("udid");
          // The type is tested first because `get_ref` throws when the value is not a string.
          if (udid != value.end() && udid->is_string() && udid->get_ref<const std::string&>() == id)
            return Json{{"simulator", std::move(value)}};
        }
        return error::AppError::not_found("Unknown Android emulator " + id);
      },
      std::move(done));
}

void boot_android_device(runtime::BlockingPool& pool, std::string id, AndroidDone done) {
  run_android_action<void>(
      pool,
      [id](const AndroidBridge& bridge) -> error::AppResult<void> {
        // A failed boot ends the job at once with its own error, without starting the wait. A
        // successful one keeps the job's thread busy until the wait ends.
        if (auto booted = bridge.boot(id); !booted.ok()) return booted;
        return bridge.wait_until_booted(id, kAndroidBootWait);
      },
      std::move(done));
}

void shutdown_android_device(runtime::BlockingPool& pool, std::string id, AndroidDone done) {
  run_android_action<void>(pool, [id](const AndroidBridge& bridge) { return bridge.shutdown(id); },
                           std::move(done));
}

void erase_android_device(runtime::BlockingPool& pool, std::string id, AndroidDone done) {
  run_android_action<void>(pool, [id](const AndroidBridge& bridge) { return bridge.erase(id); },
                           std::move(done));
}

void create_android_emulator(runtime::BlockingPool& pool, AndroidEmulatorRequest request, AndroidValueDone done) {
  run_android_action<Json>(
      pool,
      [spec = AndroidEmulatorSpec{request.name, request.device_profile, request.system_image}](
          const AndroidBridge& bridge) { return bridge.create_emulator(spec); },
      std::move(done));
}

void android_creation_options(runtime::BlockingPool& pool, AndroidValueDone done) {
  run_android_action<Json>(pool, [](const AndroidBridge& bridge) { return bridge.creation_options(); },
                           std::move(done));
}

void android_accessibility_tree(runtime::BlockingPool& pool, std::string id, std::optional<std::uint64_t> max_depth,
                                AndroidValueDone done) {
  run_android_action<Json>(
      pool, [id, max_depth](const AndroidBridge& bridge) { return bridge.accessibility_tree(id, max_depth); },
      std::move(done));
}

void android_send_touch(runtime::BlockingPool& pool, std::string id, std::string phase, double x, double y,
                        AndroidDone done) {
  // Neither the phase nor the coordinates are checked here; they reach the bridge as given.
  run_android_action<void>(
      pool, [id, phase, x, y](const AndroidBridge& bridge) { return bridge.send_touch(id, phase, x, y); },
      std::move(done));
}

void android_tap(runtime::BlockingPool& pool, std::string id, double x, double y, std::uint64_t hold_ms, AndroidDone done,
                 std::stop_token stop) {
  run_android_action<void>(
      pool,
      [id, x, y, hold_ms, stop](const AndroidBridge& bridge) -> error::AppResult<void> {
        // A stop that arrives before the job starts sends no touch at all, so nothing needs
        // releasing.
        if (stop.stop_requested()) return runtime::step_stopped_error();
        if (auto pressed = bridge.send_touch(id, "began", x, y); !pressed.ok()) return pressed;
        const bool held = runtime::pause_unless_stopped(std::chrono::milliseconds(hold_ms), stop);
        // Sent whether or not the hold ran its full time, since otherwise the finger would stay
        // down on the emulator. With a hold of 500 ms and a stop after 200 ms, the release goes
        // out early and the answer is the stop error. If the release itself fails, that error is
        // returned instead.
        auto released = bridge.send_touch(id, "ended", x, y);
        if (released.ok() && !held) return runtime::step_stopped_error();
        return released;
      },
      std::move(done));
}

}  // namespace kelmora::android

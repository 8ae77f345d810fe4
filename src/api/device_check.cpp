#include "api/device_check.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "android/android_management.hpp"
#include "android/device_jobs.hpp"
#include "android/devices.hpp"
#include "android/sdk_tools.hpp"
#include "api/request_checks.hpp"
#include "app_state/simulator_inventory.hpp"
#include "native/device_errors.hpp"

namespace kelmora::api::routes {

using error::AppError;

using native::bridge::device_not_booted_error;
using native::bridge::unknown_device_error;

namespace {

const native::bridge::Simulator* find_simulator(const app_state::SimulatorInventory::List& list, std::string_view udid) {
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& simulator) { return simulator.udid == udid; });
  return found == list.end() ? nullptr : &*found;
}

// The verdict on one list; none when a fresh list must decide.
std::optional<error::AppResult<void>> judge(const app_state::SimulatorInventory::List& list, const std::string& id, bool booted,
                                            bool fresh) {
  const auto* simulator = find_simulator(list, id);
  if (simulator && (!booted || simulator->is_booted)) return error::AppResult<void>{};
  if (!fresh) return std::nullopt;
  if (!simulator) return error::AppResult<void>{unknown_device_error(id)};
  return error::AppResult<void>{device_not_booted_error(simulator->name, id, simulator->state)};
}

void check_simulator(const AppState& state, std::string id, bool booted, DeviceCheckDone done) {
  // The callbacks keep the inventory weakly: its deadline thread may be the one that runs them.
  std::weak_ptr<app_state::SimulatorInventory> weak = state.simulator_inventory;
  state.simulator_inventory->list(false, [weak, id = std::move(id), booted, done = std::move(done)](
                                             error::AppResult<app_state::SimulatorInventory::List> cached) {
    if (cached.ok())
      if (auto verdict = judge(*cached, id, booted, false)) return done(std::move(*verdict));
    auto inventory = weak.lock();
    if (!inventory) return done(unknown_device_error(id));
    inventory->list(true, [id, booted, done](error::AppResult<app_state::SimulatorInventory::List> fresh) {
      if (!fresh.ok()) return done(std::move(fresh).error());
      done(std::move(*judge(*fresh, id, booted, true)));
    });
  });
}

void check_emulator(const AppState& state, std::string id, bool booted, DeviceCheckDone done) {
  const auto asked = std::chrono::steady_clock::now();
  run_android_action<void>(
      *state.blocking_pool,
      [id, booted, asked](const android::AndroidBridge& bridge) -> error::AppResult<void> {
        // A malformed id is refused as the Android routes refuse it.
        auto avd = android::avd_from_id(id);
        if (!avd.ok()) return std::move(avd).error();
        const std::string name = std::move(*avd);
        // Without the emulator tool there is no AVD; the answer says where the tool was looked for.
        if (const auto tool = android::emulator_path(); !android::path_exists(tool))
          return AppError::not_found(
              fmt::format("Unknown device {}. Android SDK binary not found at {}.", id, tool.string()));
        // The AVD list behind the console ports is cached, and read afresh for a name it lacks.
        if (auto port = bridge.console_port_for_avd(name); !port.ok())
          return port.error().kind() == AppError::Kind::NotFound ? unknown_device_error(id) : std::move(port).error();
        if (!booted) return {};
        // Before a refusal, a scan that began after the request: one started a moment ago may be
        // missing from the cached scan. Refusals that come together share that scan.
        auto running = bridge.running_emulators();
        if (!running.ok()) return std::move(running).error();
        if (running->contains(name)) return {};
        running = bridge.running_emulators_since(asked);
        if (!running.ok()) return std::move(running).error();
        if (running->contains(name)) return {};
        if (bridge.resolve_serial(name).ok()) return {};
        return device_not_booted_error(name, id, "Shutdown");
      },
      std::move(done));
}

}  // namespace

void check_device(const AppState& state, std::string id, DeviceNeed need, DeviceCheckDone done) {
  if (need == DeviceNeed::Unchecked) return done({});
  if (android::is_android_id(id))
    return check_emulator(state, std::move(id), need == DeviceNeed::Booted || need == DeviceNeed::BootedAndroid,
                          std::move(done));
  // An id the simulator tool would read as an option is malformed rather than unknown.
  if (auto refused = refuse_option_like("Simulator UDID", id)) return done(std::move(*refused));
  check_simulator(state, std::move(id), need == DeviceNeed::Booted || need == DeviceNeed::BootedIos, std::move(done));
}

}  // namespace kelmora::api::routes

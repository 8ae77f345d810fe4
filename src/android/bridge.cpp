/*
 * Works out which AVDs exist, which are running, and the adb serial and console port of each, from
 * the text output of the emulator tool and adb. The AVD name is the key throughout: a name's
 * position in the tool's list gives the port, and asking each online emulator for its name gives
 * the serial. Scans and port maps go through caches in the options, shared between bridges unless
 * the caller supplies others.
 */
#include "android/bridge.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "android/display_metrics.hpp"
#include "android/lifecycle.hpp"

namespace kelmora::android {

namespace fs = std::filesystem;
using error::AppError;

namespace {

// A function-local static is created once, even when threads race to the first call, so bridges
// with default options see one another's scans.
std::shared_ptr<TimedCache<RunningEmulatorMap>> process_running_emulators() {
  static const auto cache = std::make_shared<TimedCache<RunningEmulatorMap>>();
  return cache;
}

std::shared_ptr<TimedCache<ConsolePortMap>> process_console_ports() {
  static const auto cache = std::make_shared<TimedCache<ConsolePortMap>>();
  return cache;
}

std::shared_ptr<StartedEmulators> process_started_emulators() {
  static const auto started = std::make_shared<StartedEmulators>();
  return started;
}

}  // namespace

// Fills only the pointers the caller left empty. The methods dereference the two caches without a
// null check, so they rely on these assignments.
AndroidBridge::AndroidBridge(AndroidBridgeOptions options) : options_(std::move(options)) {
  if (!options_.running_emulators) options_.running_emulators = process_running_emulators();
  if (!options_.console_ports) options_.console_ports = process_console_ports();
  if (!options_.display_metrics_cache) options_.display_metrics_cache = process_display_metrics_cache();
  if (!options_.started_emulators) options_.started_emulators = process_started_emulators();
}

SteadyClock::time_point AndroidBridge::now() const { return options_.now ? options_.now() : SteadyClock::now(); }

error::AppResult<std::string> AndroidBridge::run_adb(const std::vector<std::string>& args) const {
  return run_command_text(adb_path(), args, options_.tool_deadline);
}

error::AppResult<std::vector<std::string>> AndroidBridge::avd_names() const {
  auto output = run_command_text(emulator_path(), {"-list-avds"}, options_.tool_deadline);
  if (!output.ok()) return std::move(output).error();
  return parse_avd_list(*output);
}

error::AppResult<std::vector<AndroidDevice>> AndroidBridge::list_devices() const {
  if (!path_exists(emulator_path())) return std::vector<AndroidDevice>{};
  auto names = avd_names();
  if (!names.ok()) return std::move(names).error();
  std::vector<AndroidDevice> devices;
  if (names->empty()) return devices;
  auto running = running_emulators();
  const RunningEmulatorMap none;
  const RunningEmulatorMap& map = running.ok() ? *running : none;
  for (std::size_t index = 0; index < names->size(); ++index) {
    // The port follows from the list position alone, so stopped AVDs have one too; a single index
    // without a port fails the whole listing.
    auto port = console_port_for_avd_index(index);
    if (!port.ok()) return std::move(port).error();
    AndroidDevice device;
    device.name = (*names)[index];
    device.console_port = *port;
    if (auto found = map.find(device.name); found != map.end()) {
      device.serial = found->second;
      device.booted = true;
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

nlohmann::json AndroidBridge::device_value(AndroidDevice device) const {
  // Stays empty for a stopped emulator, whose record then gets a null metrics pointer. A failed
  // reading is still passed on, as an error result.
  std::optional<error::AppResult<AndroidDisplayMetrics>> metrics;
  if (device.serial)
    metrics.emplace(options_.display_metrics ? options_.display_metrics(*device.serial)
                                             : display_metrics_for_serial(*device.serial));
  return device_record(device, avd_dir(device.name), metrics ? &*metrics : nullptr);
}

error::AppResult<std::vector<std::string>> AndroidBridge::online_emulator_serials() const {
  auto output = run_adb({"devices"});
  if (!output.ok()) return std::move(output).error();
  return parse_online_emulator_serials(*output);
}

// Tries two system properties, then the console's own answer through adb. A failed property query
// only moves on to the next source.
std::optional<std::string> AndroidBridge::avd_name_of_serial(const std::string& serial) const {
  for (const char* property : {"ro.boot.qemu.avd_name", "ro.kernel.qemu.avd_name"}) {
    auto answer = run_adb({"-s", serial, "shell", "getprop", property});
    if (!answer.ok()) continue;
    if (auto name = avd_name_from_getprop(*answer)) return name;
  }
  auto answer = run_adb({"-s", serial, "emu", "avd", "name"});
  if (!answer.ok()) return std::nullopt;
  return avd_name_from_console_reply(*answer);
}

error::AppResult<RunningEmulatorMap> AndroidBridge::running_emulators() const {
  if (auto cached = options_.running_emulators->fresh(now(), kRunningEmulatorsMaxAge)) return std::move(*cached);
  if (!path_exists(adb_path())) return RunningEmulatorMap{};
  // Stored with the time the scan began: what it saw is no newer than that.
  const auto began = now();
  auto serials = online_emulator_serials();
  if (!serials.ok()) return std::move(serials).error();
  RunningEmulatorMap map;
  for (const std::string& serial : *serials) {
    // When two serials report the same AVD name, the later one in adb's order wins.
    if (auto name = avd_name_of_serial(serial)) map.insert_or_assign(std::move(*name), serial);
  }
  // The error and missing-adb returns above store nothing, so the next call tries again.
  options_.running_emulators->store(began, map);
  return map;
}

error::AppResult<RunningEmulatorMap> AndroidBridge::running_emulators_since(SteadyClock::time_point since) const {
  // Static, so the lock spans all bridges in the process. A caller that waited here can take the
  // scan the previous holder has just stored.
  static std::mutex scanning;
  std::lock_guard lock(scanning);
  if (auto scanned = options_.running_emulators->stored_since(since)) return std::move(*scanned);
  // Without this, running_emulators could hand back a scan under 2 s old that began before since.
  options_.running_emulators->clear();
  return running_emulators();
}

error::AppResult<std::string> AndroidBridge::resolve_serial(const std::string& avd_name) const {
  auto running = running_emulators();
  if (!running.ok()) return std::move(running).error();
  if (auto found = running->find(avd_name); found != running->end()) return found->second;
  auto serials = online_emulator_serials();
  if (!serials.ok()) return std::move(serials).error();
  // One emulator online that no name query could name may be the wanted AVD; one that answered
  // with another AVD's name is that AVD's emulator, never this one's.
  if (serials->size() == 1) {
    const std::string& only = serials->front();
    // Say Pixel is wanted and only emulator-5554 is online. If the running map is empty, named is
    // false and that serial is returned, provided Pixel is in the AVD list. If the map has Tablet
    // at emulator-5554, the error below is returned.
    const bool named = std::any_of(running->begin(), running->end(), [&](const auto& entry) { return entry.second == only; });
    if (!named) {
      auto names = avd_names();
      if (!names.ok()) return std::move(names).error();
      if (std::find(names->begin(), names->end(), avd_name) != names->end()) return only;
    }
  }
  return AppError::native(fmt::format("Android emulator `{}` is not running.", avd_name));
}

error::AppResult<std::uint16_t> AndroidBridge::console_port_for_avd(const std::string& avd_name) const {
  if (auto cached = options_.console_ports->fresh(now(), kConsolePortsMaxAge)) {
    // A fresh map without the name does not settle the matter: the list is read again, so an AVD
    // created since the last store is still found.
    if (auto found = cached->find(avd_name); found != cached->end()) return found->second;
  }
  auto names = avd_names();
  if (!names.ok()) return std::move(names).error();
  ConsolePortMap ports;
  for (std::size_t index = 0; index < names->size(); ++index) {
    auto port = console_port_for_avd_index(index);
    if (!port.ok()) return std::move(port).error();
    ports.insert_or_assign((*names)[index], *port);
  }
  const auto found = ports.find(avd_name);
  if (found == ports.end()) return AppError::not_found(fmt::format("Unknown Android AVD `{}`.", avd_name));
  // Copied before the store below moves away the map that found points into.
  const std::uint16_t port = found->second;
  options_.console_ports->store(now(), std::move(ports));
  return port;
}

}  // namespace kelmora::android

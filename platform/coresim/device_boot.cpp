/*
 * Boots and shuts down a simulated device by starting and stopping its device host process.
 * Booting finds the device in the set, refuses one that is already booted, and runs the host
 * program detached. Shutting down takes the recorded host, asks it to stop, and polls its pid
 * until it is gone. The two share no variables; they meet only through the device set.
 */
#include "platform/coresim/device_boot.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {
namespace {

bool alive(long pid) { return process_running(pid); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The boot entry of the simulator tool's fault switches (`<device set>/simctl-faults.json`)
// holds this boot road too: `delayMs` waits that long first, `hang` never returns.
void hold_for_boot_fault(const DeviceSet& set) {
  // Without this file there is no hold at all.
  std::ifstream in(set.root() / "simctl-faults.json");
  if (!in) return;
  auto doc = kelmora::json::parse_nlohmann(in, false);
  if (!doc.is_object() || !doc.contains("boot") || !doc["boot"].is_object()) return;
  const auto& entry = doc["boot"];
  if (entry.value("hang", false))
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  if (auto delay = entry.value("delayMs", 0L); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

}  // namespace

std::filesystem::path device_host_program() { return platform_root() / "usr/libexec/kelmora-devicehost"; }

error::Status boot_device(const DeviceSet& set, std::string_view udid) {
  auto catalog = load_device_catalog();
  if (!catalog.ok()) return std::move(catalog).error();
  auto record = set.find(udid, *catalog);
  if (!record.ok()) return std::move(record).error();
  // Tested before the fault hold, so a booted device is refused at once even when the boot fault
  // would hang.
  if (record->state == DeviceState::Booted) return error::Error("Unable to boot device in current state: Booted");
  hold_for_boot_fault(set);
  process::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto ran = process::run(device_host_program().string(),
                          {"--device-set", set.root().string(), "--udid", std::string(udid), "--detach"}, options);
  if (!ran.ok()) return std::move(ran).error().context("start the device host");
  if (!ran->success()) {
    auto reason = trimmed(ran->stderr_text);
    // The host's own error text is passed on; if it is blank after trimming, a general message
    // takes its place.
    return error::Error(reason.empty() ? "The device host failed to start." : reason);
  }
  return {};
}

error::Status shutdown_device(const DeviceSet& set, std::string_view udid) {
  if (!valid_udid(udid)) return error::Error("Invalid device: " + std::string(udid));
  // Without a recorded host there is nothing to stop, so the device counts as shut down already.
  auto host = set.host(udid);
  if (!host) return error::Error("Unable to shutdown device in current state: Shutdown");
  // Asks over the socket first and falls back to SIGTERM when no connection can be made. The reply
  // is ignored, because the loop below judges by whether the process is gone.
  if (auto client = DeviceHostClient::connect(host->socket); client.ok()) {
    (void)(*client)->shutdown();
  } else {
    ::kill(static_cast<pid_t>(host->pid), SIGTERM);
  }
  // The steady clock keeps the ten seconds unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive(host->pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(static_cast<pid_t>(host->pid), SIGKILL);
      // A killed host cannot tidy up after itself, so its record is removed and the state set
      // here. The caller still gets an error, although the device is down by then.
      set.remove_host(udid);
      (void)set.set_state(udid, DeviceState::Shutdown);
      return error::Error("The device host of " + std::string(udid) + " did not exit; it was killed.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

}  // namespace kelmora::platform::coresim

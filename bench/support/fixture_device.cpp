/*
 * Boots a throwaway simulated device for benches, optionally with a fixture app running on it.
 * Each device lives in a fresh temporary directory, which the returned object owns together with
 * the booted device; destroying it shuts the device down and deletes the directory. A null result
 * means that a step failed.
 */
#include "bench/support/fixture_device.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "env/settings.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"

namespace kelmora::bench {
namespace {

namespace coresim = platform::coresim;

// A tool that ran and failed is reported with its own stderr, one that could not be run with the
// spawn error.
bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto ran = process::run(program, args);
  if (ran.ok() && ran->success()) return true;
  std::fprintf(stderr, "%s: %s\n", program.c_str(), ran.ok() ? ran->stderr_text.c_str() : ran.error().to_string().c_str());
  return false;
}

}  // namespace

std::unique_ptr<FixtureDevice> FixtureDevice::boot_type(const std::string& device_type) {
  char pattern[] = "/tmp/kelmora-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return nullptr;
  const std::filesystem::path root(pattern);
  // Both variables change the whole process and are not restored when the fixture ends.
  env::set("KELMORA_DEVICE_SET", (root / "Devices").string());
  env::set("HOME", root.string());
  coresim::DeviceSet set(root / "Devices");
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) {
    std::fprintf(stderr, "%s\n", catalog.error().to_string().c_str());
    std::filesystem::remove_all(root);
    return nullptr;
  }
  const auto* type = catalog->device_type(device_type);
  if (!type) {
    std::fprintf(stderr, "unknown device type %s\n", device_type.c_str());
    std::filesystem::remove_all(root);
    return nullptr;
  }
  auto device = set.create("Bench", *type, *catalog->runtime_for_family(type->family));
  if (!device.ok() || !coresim::boot_device(set, device->udid).ok()) {
    std::fprintf(stderr, "unable to boot the bench device\n");
    std::filesystem::remove_all(root);
    return nullptr;
  }
  // From here the destructor does the cleanup; the failure paths above have no object yet and
  // remove the directory themselves.
  return std::unique_ptr<FixtureDevice>(new FixtureDevice(root, device->udid));
}

std::unique_ptr<FixtureDevice> FixtureDevice::boot(const std::string& app, const std::string& bundle_id) {
  auto booted = boot_type("iPhone SE (3rd generation)");
  if (!booted) return nullptr;
  const std::string xcrun = platform::host_path("/usr/bin/xcrun").string();
  const auto& udid = booted->udid();
  const auto& root = booted->root_;
  // Each step needs the one before: the apps are generated, one is installed, then launched. The
  // first failure skips the rest.
  const bool ready =
      run_tool("/usr/bin/python3", {KELMORA_BENCH_FIXTURES "/make_accessibility_apps.py", (root / "apps").string()}) &&
      run_tool(xcrun, {"simctl", "install", udid, (root / "apps" / (app + ".app")).string()}) &&
      run_tool(xcrun, {"simctl", "launch", udid, bundle_id});
  // On failure booted is destroyed on return, which shuts the device down and removes its
  // directory.
  return ready ? std::move(booted) : nullptr;
}

FixtureDevice::~FixtureDevice() {
  // The set used for booting was local to boot_type, so it is opened again from the same path.
  coresim::DeviceSet set(root_ / "Devices");
  (void)coresim::shutdown_device(set, udid_);
  std::filesystem::remove_all(root_);
}

}  // namespace kelmora::bench

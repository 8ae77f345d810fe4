// simctl shutdown and erase: one device of the simulated device set ("booted" names the booted
// one), or every device with "all".
#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/tools/xcrun/simctl.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

// Ends inside the parenthesis on purpose: each use appends the code, the closing "):" and the
// message, as in "405):".
constexpr const char* kSimErrorHead = "An error was encountered processing the command (domain=com.apple.CoreSimulator.SimError, code=";

//! The devices the argument names (every device for "all"); none with the tool's answer written
//! and `status` set.
std::optional<std::vector<coresim::DeviceRecord>> device_arguments(Context& context, std::span<const std::string> args,
                                                                   const coresim::DeviceSet& set, const char* usage,
                                                                   int& status) {
  if (args.size() != 1) {
    context.err << "Usage: simctl " << usage << "\n";
    status = 64;
    return std::nullopt;
  }
  auto catalog = load_catalog(context);
  if (!catalog) {
    status = 1;
    return std::nullopt;
  }
  // Matched before the device lookup, so "all" cannot name a single device here. An empty set
  // gives an empty list, not nullopt, and the callers then do nothing and return 0.
  if (args[0] == "all") {
    auto devices = set.list(*catalog);
    if (!devices.ok()) {
      context.err << devices.error().to_string() << "\n";
      status = 1;
      return std::nullopt;
    }
    return std::move(*devices);
  }
  auto device = find_device(set, *catalog, args[0]);
  if (!device.ok()) {
    context.err << "Invalid device: " << args[0] << "\n";
    status = 148;
    return std::nullopt;
  }
  return std::vector<coresim::DeviceRecord>{std::move(*device)};
}

}  // namespace

// With "all", a shutdown that fails sets the status to 1 and the loop goes on; a later success
// does not set it back to 0.
int shutdown(Context& context, std::span<const std::string> args) {
  coresim::DeviceSet set(coresim::default_device_set_path());
  int status = 0;
  auto devices = device_arguments(context, args, set, "shutdown <device> | all", status);
  if (!devices) return status;
  // args[0] exists here, because device_arguments gives a list only for exactly one argument.
  const bool all = args[0] == "all";
  for (const auto& device : *devices) {
    // Needs both the recorded state and a host entry: a device recorded as booted whose host is
    // gone counts as shut down.
    const bool booted = device.state == coresim::DeviceState::Booted && set.host(device.udid);
    if (!booted) {
      if (all) continue;  // "all" shuts down the booted ones
      context.err << kSimErrorHead << "405):\nUnable to shutdown device in current state: Shutdown\n"
                  << "Shutdown commands can only be sent to booted devices.\n";
      return 149;
    }
    auto stopped = coresim::shutdown_device(set, device.udid);
    if (!stopped.ok()) {
      context.err << kSimErrorHead << "164):\n" << stopped.error().to_string() << "\n";
      status = 1;
    }
  }
  return status;
}

// Works in two passes, so that with "all" a running device found late in the list does not leave
// the earlier ones already erased.
int erase(Context& context, std::span<const std::string> args) {
  coresim::DeviceSet set(coresim::default_device_set_path());
  int status = 0;
  auto devices = device_arguments(context, args, set, "erase <device> | all", status);
  if (!devices) return status;
  // Nothing is erased while one of the named devices runs.
  for (const auto& device : *devices) {
    // The host entry alone decides here; the recorded state is not consulted.
    if (set.host(device.udid)) {
      context.err << kSimErrorHead << "405):\nUnable to erase contents and settings in current state: Booted\n";
      return 149;
    }
  }
  for (const auto& device : *devices) {
    const auto data = set.device_dir(device.udid) / "data";
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
    // Skipped when the removal failed, which keeps the first error in ec for the message below. A
    // data directory that did not exist is no error for remove_all, and it is then simply created.
    if (!ec) std::filesystem::create_directories(data, ec);
    if (ec) {
      context.err << kSimErrorHead << "2):\nFailed to erase " << data.string() << ": " << ec.message() << "\n";
      // Stops at the first failure: devices earlier in the list are erased by then, later ones are
      // untouched.
      return 1;
    }
  }
  return 0;
}

}  // namespace kelmora::platform::tools::simctl

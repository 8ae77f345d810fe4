// simctl shutdown and erase: one device of the simulated device set.
#include <filesystem>
#include <optional>
#include <ostream>

#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/tools/xcrun/simctl.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

constexpr const char* kErrorHead = "An error was encountered processing the command (domain=com.apple.CoreSimulator.SimError, code=";

//! The named device, or none with the tool's "Invalid device" answer written.
std::optional<coresim::DeviceRecord> device_argument(Context& context, std::span<const std::string> args,
                                                     const coresim::DeviceSet& set, const char* usage) {
  if (args.size() != 1) {
    context.err << "Usage: simctl " << usage << "\n";
    return std::nullopt;
  }
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) {
    context.err << catalog.error().to_string() << "\n";
    return std::nullopt;
  }
  auto device = set.find(args[0], *catalog);
  if (!device.ok()) {
    context.err << "Invalid device: " << args[0] << "\n";
    return std::nullopt;
  }
  return *device;
}

}  // namespace

int shutdown(Context& context, std::span<const std::string> args) {
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto device = device_argument(context, args, set, "shutdown <device>");
  if (!device) return args.size() == 1 ? 148 : 64;
  if (device->state != coresim::DeviceState::Booted || !set.host(device->udid)) {
    context.err << kErrorHead << "405):\nUnable to shutdown device in current state: Shutdown\n"
                << "Shutdown commands can only be sent to booted devices.\n";
    return 149;
  }
  auto stopped = coresim::shutdown_device(set, device->udid);
  if (!stopped.ok()) {
    context.err << kErrorHead << "164):\n" << stopped.error().to_string() << "\n";
    return 1;
  }
  return 0;
}

int erase(Context& context, std::span<const std::string> args) {
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto device = device_argument(context, args, set, "erase <device>");
  if (!device) return args.size() == 1 ? 148 : 64;
  if (set.host(device->udid)) {
    context.err << kErrorHead << "405):\nUnable to erase contents and settings in current state: Booted\n";
    return 149;
  }
  const auto data = set.device_dir(device->udid) / "data";
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  if (!ec) std::filesystem::create_directories(data, ec);
  if (ec) {
    context.err << kErrorHead << "2):\nFailed to erase " << data.string() << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kelmora::platform::tools::simctl

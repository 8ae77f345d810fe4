// simctl boot: starts the device host of a shut-down device.
#include <ostream>

#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/tools/xcrun/simctl.hpp"

namespace kelmora::platform::tools::simctl {

// Takes exactly one argument and hands it to boot_device as written, so how a device may be named
// is decided there. The exit status is 64 for a wrong argument count, 149 for a failed boot and 0
// otherwise.
int boot(Context& context, std::span<const std::string> args) {
  if (args.size() != 1) {
    context.err << "Usage: simctl boot <device>\n";
    return 64;
  }
  coresim::DeviceSet set(coresim::default_device_set_path());
  auto booted = coresim::boot_device(set, args[0]);
  if (!booted.ok()) {
    context.err << "An error was encountered processing the command (domain=com.apple.CoreSimulator.SimError, code=405):\n"
                << booted.error().to_string() << "\n";
    return 149;
  }
  return 0;
}

}  // namespace kelmora::platform::tools::simctl

// Booting a simulator: the private booter, with no fallback to the simulator tool.
#include "native/simctl/private_simulator_booter.hpp"
#include "native/simctl/simctl.hpp"

namespace kelmora::native::simctl {

error::Result<void, NativeError> ZRPSimctl::bootSimulatorWithUDID(const std::string& udid) const {
  auto booted = ZRPPrivateSimulatorBooter::bootDeviceWithUDID(udid);
  if (booted.ok()) return {};
  NativeError error = std::move(booted).error();
  // A failure that carries no error at all keeps the caller from guessing at a fallback.
  if (error.description.empty() && error.domain.empty())
    return errorWithDescription(
        "Private CoreSimulator boot failed. KelMora does not fall back to `xcrun simctl boot` because that can launch "
        "Simulator.app.",
        codes::kBoot);
  return error;
}

}  // namespace kelmora::native::simctl

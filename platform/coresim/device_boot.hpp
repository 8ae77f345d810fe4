#pragma once
// Booting and shutting down a device of a device set: boot starts its device host
// (`kelmora-devicehost`, detached in its own session and reaped by init) and returns once the
// host is ready; shutdown asks the host to exit and waits for it.
#include <filesystem>
#include <string_view>

#include "error/result.hpp"
#include "platform/coresim/device_set.hpp"

namespace kelmora::platform::coresim {

//! The device host program: <platform root>/usr/libexec/kelmora-devicehost.
std::filesystem::path device_host_program();

//! Errors: "Invalid device: …", "Unable to boot device in current state: Booted", or the
//! host's own reason.
error::Status boot_device(const DeviceSet& set, std::string_view udid);
//! Errors: "Unable to shutdown device in current state: Shutdown", or a host that would not end.
error::Status shutdown_device(const DeviceSet& set, std::string_view udid);

}  // namespace kelmora::platform::coresim

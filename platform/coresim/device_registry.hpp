#pragma once
// The devices the simulated CoreSimulator of this process knows, and the connection to each
// booted one: devices booted in this process (`LocalDevice`) first, then the device set on
// disk with its device hosts.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coresim/device_connection.hpp"
#include "platform/coresim/device_record.hpp"

namespace kelmora::platform::coresim {

//! Every known device, in-process ones first, each once (by UDID).
std::vector<DeviceRecord> known_devices();
//! The record of `udid` (exact match).
std::optional<DeviceRecord> find_device(std::string_view udid);
//! The connection to a booted device; an error when it is not booted or cannot be reached.
error::Result<std::shared_ptr<DeviceConnection>> connect_device(std::string_view udid);

namespace detail {
void register_local(const DeviceRecord& record, std::weak_ptr<DeviceConnection> connection);
void unregister_local(const std::string& udid);
}  // namespace detail

}  // namespace kelmora::platform::coresim

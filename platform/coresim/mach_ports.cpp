/*
 * Simulates the kernel's port table: lookup_port gives a booted device's workspace port a number,
 * and mach_msg_send maps that number back to the device and hands it the bytes as an orientation
 * message. The table is shared by the whole process under one mutex, and a number must be looked
 * up before it can be sent to.
 */
#include "platform/coresim/mach_ports.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/indigo_message.hpp"

namespace kelmora::platform::coresim {
namespace {

std::mutex& ports_mutex() {
  static std::mutex m;
  return m;
}
// Port number -> device UDID; numbers are never reused.
std::map<std::uint32_t, std::string>& ports() {
  static std::map<std::uint32_t, std::string> m;
  return m;
}

}  // namespace

error::Result<std::uint32_t> lookup_port(std::string_view udid, std::string_view name) {
  if (name != kWorkspacePortName || faults().no_workspace_port) {
    return error::Error("No service named " + std::string(name) + " is registered in the simulator.");
  }
  if (!find_device(udid) || !connect_device(udid).ok()) {
    return error::Error("The simulator " + std::string(udid) + " is not booted.");
  }
  std::lock_guard lock(ports_mutex());
  for (const auto& [port, owner] : ports()) {
    if (owner == udid) return port;
  }
  // Entries are never erased, so the count gives a fresh number: 0x1103 for the first device,
  // 0x1203 for the second.
  std::uint32_t port = 0x1103 + static_cast<std::uint32_t>(ports().size()) * 0x100;
  ports().emplace(port, std::string(udid));
  return port;
}

int mach_msg_send(const void* message, std::size_t size) {
  // The 24 bytes cover the size field at 4 and the port at 8, both read below.
  if (!message || size < 24) return kMachSendInvalidData;
  const auto* bytes = static_cast<const std::uint8_t*>(message);
  if (indigo::get_u32(bytes + 4) != size) return kMachSendInvalidData;
  std::string udid;
  {
    std::lock_guard lock(ports_mutex());
    auto found = ports().find(indigo::get_u32(bytes + 8));
    if (found == ports().end()) return kMachSendInvalidDest;
    // Copied out so that the lock is not held during delivery.
    udid = found->second;
  }
  auto connection = connect_device(udid);
  if (!connection.ok()) return kMachSendInvalidDest;
  auto delivered = (*connection)->deliver_orientation(std::vector<std::uint8_t>(bytes, bytes + size));
  // Whatever the device's reason for refusing, the sender sees only invalid data.
  return delivered.ok() ? kMachSendSuccess : kMachSendInvalidData;
}

std::string mach_error_string(int code) {
  switch (code) {
    case kMachSendSuccess: return "(os/kern) successful";
    case kMachSendInvalidDest: return "(ipc/send) invalid destination port";
    case kMachSendInvalidData: return "(ipc/send) invalid data";
  }
  return "(ipc/send) unknown error code";
}

}  // namespace kelmora::platform::coresim

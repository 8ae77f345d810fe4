#pragma once
// Named ports of a simulated device and the message send that reaches them. A device's
// `lookup:error:` gives a port number for "PurpleWorkspacePort"; `mach_msg_send` delivers a
// message whose remote port (u32 at offset 8) is such a port to the device host, which reads
// the GSEvent orientation message (108 bytes, code at offset 76).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace kelmora::platform::coresim {

inline constexpr std::string_view kWorkspacePortName = "PurpleWorkspacePort";

//! Send results, as the kernel reports them.
inline constexpr int kMachSendSuccess = 0;
inline constexpr int kMachSendInvalidDest = 0x10000003;
inline constexpr int kMachSendInvalidData = 0x10000002;

//! The port for `name` on device `udid`; an error when the device has no such port.
error::Result<std::uint32_t> lookup_port(std::string_view udid, std::string_view name);
//! Sends `size` bytes at `message` to the port named at its offset 8.
int mach_msg_send(const void* message, std::size_t size);
//! The kernel's text for a send result ("(ipc/send) invalid destination port", …).
std::string mach_error_string(int code);

}  // namespace kelmora::platform::coresim

#pragma once
// Device orientation for rotation: the angle arithmetic, orientation codes with their Darwin
// notifications, the selectors tried on private objects and the 108-byte GSEvent message.
//
// GSEvent orientation message (little-endian, zero-filled):
//   0 u32 0x13 (copy-send right)   4 u32 108 (size)   8 u32 remote port   12 u32 0 (local port)
//  16 u32 0   20 u32 123 (message id)   24 u32 0x00020032   28..71 zero   72 u32 4
//  76 u32 orientation code   80..107 zero
#include <array>
#include <cstdint>
#include <string_view>

namespace kelmora::native::display {

inline constexpr std::size_t kGSEventOrientationSize = 108;

inline constexpr std::array<std::string_view, 14> kOrientationSelectors = {
    "gsEventsSendOrientation:", "setDeviceOrientation:",   "setOrientation:",         "_setDeviceOrientation:",
    "_setOrientation:",         "setInterfaceOrientation:", "_setInterfaceOrientation:", "sendOrientation:",
    "simulateOrientation:",     "setSimulatedDeviceOrientation:", "applyOrientation:", "requestOrientationChange:",
    "setCurrentOrientation:",   "rotateToOrientation:"};

//! `angle` moved into [0, 360).
double normalized_angle(double angle);
//! 1 portrait (0°), 2 upside down (180°), 4 landscape right (90°), 3 landscape left (270°),
//! each within 0.5°; else 1.
std::int64_t orientation_code_for_angle(double angle);
//! "org.tesselweaver.kelmora.rotate.…" for the code.
std::string_view orientation_notification_name(std::int64_t code);
//! The angle in quarter turns, halves away from zero, low two bits.
int quarter_turns(double angle);
//! The GSEvent message for `port` and `code`.
std::array<std::uint8_t, kGSEventOrientationSize> gs_event_orientation_message(std::uint32_t port, std::int64_t code);

}  // namespace kelmora::native::display

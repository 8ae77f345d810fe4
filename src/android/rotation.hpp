#pragma once
// The rotation target and the device-chrome profile of an emulator's display; nothing here runs
// a tool.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "android/devices.hpp"

namespace kelmora::android {

//! (current + quarter_turns) modulo 4, always 0 to 3.
std::uint16_t rotation_target(std::uint16_t current, std::int16_t quarter_turns);

//! The chrome profile of a display without bezel: its total size is the screen's, the corner
//! radius the largest finite one, no screen mask.
nlohmann::json chrome_profile_value(const AndroidDisplayMetrics& metrics);

}  // namespace kelmora::android

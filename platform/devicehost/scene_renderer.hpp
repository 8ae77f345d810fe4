#pragma once
// Draws a scene into a BGRA frame (cairo): the status bar, the home screen or the app
// switcher, and the touch marks, laid out for the device's orientation.
#include <cstdint>

#include "platform/devicehost/scene.hpp"

namespace kelmora::platform::devicehost {

struct FrameTarget {
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

//! `device_name` labels the home screen; `scale` sizes text and icons.
void draw_scene(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target);

}  // namespace kelmora::platform::devicehost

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

//! Everything but the touch marks: wallpaper, status bar, home screen or app switcher, laid
//! out for the orientation. `device_name` labels the home screen; `scale` sizes text and icons.
void draw_background(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target);
//! The touch marks over a drawn background.
void draw_touch_marks(const Scene& scene, double scale, const FrameTarget& target);
//! Both.
void draw_scene(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target);

}  // namespace kelmora::platform::devicehost

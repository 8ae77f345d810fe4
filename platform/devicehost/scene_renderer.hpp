#pragma once
// Draws a scene into a BGRA frame (cairo): the status bar, the home screen or the app
// switcher, the app in front, and the touch marks, laid out for the device's orientation.
// The layout functions give the elements of what the system shell and the browser draw, so
// that drawing, hit tests and accessibility trees share one layout.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/devicehost/scene.hpp"

namespace kelmora::platform::devicehost {

struct FrameTarget {
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
};

//! Height of the status bar, in points: an app's content starts below it.
inline constexpr double kStatusBarHeight = 40;

//! The home screen's icons (system apps, then the installed ones), or the app switcher's
//! cards, in a content box of `width` × `height` points.
std::vector<Element> springboard_elements(const Scene& scene, double width, double height);
//! What the browser page or an app without screens shows (its title, the URL).
std::vector<Element> front_page_elements(const Scene::Foreground& front, double width, double height);

//! Everything but the touch marks: wallpaper, status bar, home screen or app switcher, laid
//! out for the orientation. `device_name` labels the home screen; `scale` sizes text and icons.
void draw_background(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target);
//! The touch marks over a drawn background.
void draw_touch_marks(const Scene& scene, double scale, const FrameTarget& target);
//! Rows [first, last) that hold every pixel `draw_touch_marks` may change, one range per mark.
std::vector<std::pair<std::uint32_t, std::uint32_t>> touch_mark_rows(const Scene& scene, double scale,
                                                                     std::uint32_t height);
//! `number` as a block code in the top-left corner, for latency measurement: rows 1 and 2 of a
//! grid of squares of width/20, columns 1..16 carry the number's bits (most significant first)
//! and, in row 2, their complement; white is 1, black 0.
void draw_frame_stamp(std::uint16_t number, const FrameTarget& target);
//! Rows [first, last) that `draw_frame_stamp` draws.
std::pair<std::uint32_t, std::uint32_t> frame_stamp_rows(const FrameTarget& target);
//! Both.
void draw_scene(const Scene& scene, const std::string& device_name, double scale, const FrameTarget& target);

}  // namespace kelmora::platform::devicehost

#pragma once
// The device chrome profile as the service holds it: the chrome image's size, the screen and
// content rectangles inside it, the corner radius, the screen mask flag and the hardware
// buttons drawn on it. Read from the text of `zrp_native_get_chrome_profile`; the renderer's
// own "chrome*" keys are skipped and never reach clients.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace kelmora::native::bridge {

struct ChromeButtonOffset {
  double x = 0;
  double y = 0;

  bool operator==(const ChromeButtonOffset&) const = default;
};

//! One hardware button; its frame is in chrome image coordinates.
struct ChromeButtonProfile {
  std::string name;
  std::optional<std::string> label;
  std::optional<std::string> type;
  std::optional<std::string> image_name;
  std::optional<std::string> image_down_name;
  std::optional<std::string> image_down_draw_mode;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::string> anchor;
  std::optional<std::string> align;
  bool on_top = false;
  std::optional<std::uint32_t> usage_page;  //!< HID usage page of the button, when it has one
  std::optional<std::uint32_t> usage;
  std::optional<ChromeButtonOffset> normal_offset;
  std::optional<ChromeButtonOffset> rollover_offset;

  bool operator==(const ChromeButtonProfile&) const = default;
};

struct ChromeProfile {
  double total_width = 0;
  double total_height = 0;
  double screen_x = 0;
  double screen_y = 0;
  double screen_width = 0;
  double screen_height = 0;
  std::optional<double> content_x;
  std::optional<double> content_y;
  std::optional<double> content_width;
  std::optional<double> content_height;
  double corner_radius = 0;
  bool has_screen_mask = false;
  std::vector<ChromeButtonProfile> buttons;

  bool operator==(const ChromeProfile&) const = default;
};

//! Reads the profile text, whole or not at all. Booleans must be JSON booleans; the usage
//! fields are integers from 0 to 4294967295. A failure is `Internal` with the reader's message
//! and position.
error::AppResult<ChromeProfile> read_chrome_profile(std::string_view text);

//! The client object: every key present (none as null), numbers as floats, usages as integers.
nlohmann::json write_chrome_profile(const ChromeProfile& profile);

}  // namespace kelmora::native::bridge

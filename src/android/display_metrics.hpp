#pragma once
// A running emulator's display as its display service reports it: size in pixels, rotation and
// screen corner radii, read from `dumpsys display` (else `wm size`) and kept per serial for
// under a second in a process-wide cache whose mutex is never held while adb runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "android/devices.hpp"
#include "android/timed_cache.hpp"

namespace kelmora::android {

//! How long a reading is served from the cache.
inline constexpr std::chrono::seconds kDisplayMetricsMaxAge{1};

//! Display metrics by adb serial, each with the moment it was read.
class DisplayMetricsCache {
 public:
  //! The entry for `serial` when it was read less than `kDisplayMetricsMaxAge` before `now`.
  std::optional<AndroidDisplayMetrics> fresh(const std::string& serial, SteadyClock::time_point now) const;
  void store(const std::string& serial, SteadyClock::time_point now, AndroidDisplayMetrics metrics);
  void remove(const std::string& serial);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<SteadyClock::time_point, AndroidDisplayMetrics>> entries_;
};

//! The process-wide cache.
std::shared_ptr<DisplayMetricsCache> process_display_metrics_cache();

//! The text after the first `key` in `text` up to the first ",", "]" or "}" (or the end),
//! trimmed; none without `key`.
std::optional<std::string> parse_named_value(std::string_view text, std::string_view key);

//! The leading decimal digits of the trimmed `token` modulo 4; none without digits or past 65535.
std::optional<std::uint16_t> parse_rotation_token(std::string_view token);

//! `text` as a decimal floating-point number (an optional sign, then the whole text); none
//! otherwise.
std::optional<double> parse_decimal_number(std::string_view text);

//! {"x", "y", "width", "height"}: each number, or null when not finite.
nlohmann::json frame_value(double x, double y, double width, double height);

//! The metrics in a `dumpsys display` answer: rotation, corner radii and a size from the
//! override display info or a logical frame; none when it shows no size.
std::optional<AndroidDisplayMetrics> parse_display_dump(std::string_view output);

//! The size in a `wm size` answer (the first word with an "x"), rotation and radii 0; none
//! when there is none.
std::optional<AndroidDisplayMetrics> parse_window_manager_size(std::string_view output);

}  // namespace kelmora::android

/*
 * Turns an emulator's display by quarter turns through adb and describes its screen as a JSON
 * chrome profile. Both bridge methods first resolve the id to a serial, then read that device's
 * display metrics. The rotation computes its target from the current rotation, locks the device to
 * it and polls until the metrics show it or the wait runs out. Forgetting the metrics before each
 * of its reads keeps an older answer from standing in for the present state.
 */
#include "android/rotation.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "android/bridge.hpp"

namespace kelmora::android {

namespace {

// How long a locked rotation may take to show, and the pause between looks.
constexpr std::chrono::seconds kRotationWait{4};
constexpr std::chrono::milliseconds kRotationPoll{100};

// JSON has no NaN or infinity, so a metric that is unknown or unbounded becomes null.
nlohmann::json number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

}  // namespace

std::uint16_t rotation_target(std::uint16_t current, std::int16_t quarter_turns) {
  // The remainder keeps the sign of the sum, so a negative one is lifted by 4: from 1 by -2 gives
  // -1, then 3.
  const int turned = (static_cast<int>(current) + quarter_turns) % 4;
  return static_cast<std::uint16_t>(turned < 0 ? turned + 4 : turned);
}

nlohmann::json chrome_profile_value(const AndroidDisplayMetrics& metrics) {
  // NaN stands for no radius yet. It survives when all four corners are NaN, and the profile then
  // shows null.
  double radius = std::nan("");
  for (double r : {metrics.top_left_radius, metrics.top_right_radius, metrics.bottom_right_radius,
                   metrics.bottom_left_radius}) {
    if (!std::isnan(r) && (std::isnan(radius) || r > radius)) radius = r;
  }
  return {{"totalWidth", number(metrics.width)},
          {"totalHeight", number(metrics.height)},
          {"screenX", 0},
          {"screenY", 0},
          {"screenWidth", number(metrics.width)},
          {"screenHeight", number(metrics.height)},
          {"cornerRadius", number(radius)},
          {"cornerRadii",
           {{"topLeft", number(metrics.top_left_radius)},
            {"topRight", number(metrics.top_right_radius)},
            {"bottomRight", number(metrics.bottom_right_radius)},
            {"bottomLeft", number(metrics.bottom_left_radius)}}},
          {"hasScreenMask", false}};
}

error::AppResult<void> AndroidBridge::rotate_by_quarter_turns(const std::string& id,
                                                              std::int16_t quarter_turns) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  forget_display_metrics(*serial);
  const auto current = read_display_metrics(*serial);
  // When the metrics cannot be read, the turn is counted from rotation 0 and does not fail.
  const std::uint16_t target = rotation_target(current.ok() ? current->rotation : 0, quarter_turns);

  // The first two only prepare the lock; images without them still rotate.
  (void)run_adb({"-s", *serial, "shell", "cmd", "window", "set-ignore-orientation-request", "-d", "0", "true"});
  (void)run_adb({"-s", *serial, "shell", "cmd", "window", "fixed-to-user-rotation", "-d", "0", "enabled"});
  auto locked =
      run_adb({"-s", *serial, "shell", "cmd", "window", "user-rotation", "-d", "0", "lock", std::to_string(target)});
  if (!locked.ok()) return std::move(locked).error();

  forget_display_metrics(*serial);
  // Running out of time still counts as success: the lock command was accepted, and the display
  // may follow later.
  const auto deadline = std::chrono::steady_clock::now() + kRotationWait;
  while (std::chrono::steady_clock::now() < deadline) {
    forget_display_metrics(*serial);
    const auto metrics = read_display_metrics(*serial);
    if (metrics.ok() && metrics->rotation == target) return {};
    std::this_thread::sleep_for(kRotationPoll);
  }
  forget_display_metrics(*serial);
  return {};
}

error::AppResult<nlohmann::json> AndroidBridge::chrome_profile(const std::string& id) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  auto metrics = read_display_metrics(*serial);
  if (!metrics.ok()) return std::move(metrics).error();
  return chrome_profile_value(*metrics);
}

}  // namespace kelmora::android

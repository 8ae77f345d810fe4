#pragma once
// The Android side of device ids and the route-facing types of its device operations (their
// jobs: api/routes/android_devices.hpp). The accessibility tree and touches are not built yet:
// they answer as for an unknown emulator.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

namespace kelmora::api::routes {

struct AppState;

//! Whether `id` names an Android emulator: at least 8 bytes, beginning with "android:".
bool is_android_id(std::string_view id);

//! What a new emulator is made of: its name, device profile and system-image package.
struct AndroidEmulatorRequest {
  std::string name;
  std::string device_profile;
  std::string system_image;
};

using AndroidDone = std::function<void(error::AppResult<void>)>;
using AndroidValueDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! The emulator's UI automator hierarchy as an accessibility snapshot, read to `max_depth`
//! (as requested, uncapped). Answers `NotFound` "Unknown Android emulator <id>": no emulator is
//! known in this build.
void android_accessibility_tree(const AppState& state, std::string id, std::optional<std::uint64_t> max_depth,
                                AndroidValueDone done);

//! One touch ("began" presses, "ended" releases) at `x`, `y` (fractions of the display).
//! Answers `NotFound` "Unknown Android emulator <id>": no emulator is known in this build.
void android_send_touch(const AppState& state, std::string id, std::string phase, double x, double y,
                        AndroidDone done);

}  // namespace kelmora::api::routes

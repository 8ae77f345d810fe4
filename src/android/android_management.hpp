#pragma once
// The Android side of device ids, boot, creation and accessibility trees. This build has no Android emulator
// support: an Android id is an unknown emulator, creation fails and the creation options say why.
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

//! Answers `NotFound` "Unknown Android emulator <id>": no emulator is known in this build.
void boot_android_device(const AppState& state, std::string id, AndroidDone done);

//! Answers `Native` "Android emulator support is not available in this build.".
void create_android_emulator(const AppState& state, AndroidEmulatorRequest request, AndroidValueDone done);

//! Answers `Native` "Android emulator support is not available in this build.".
void android_creation_options(const AppState& state, AndroidValueDone done);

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

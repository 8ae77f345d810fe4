#pragma once
// The Android side of device ids and the route-facing types of its device operations (their
// jobs: android/device_jobs.hpp).
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace kelmora::android {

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

}  // namespace kelmora::android

#pragma once
// What an Android emulator can be created from, read from the SDK tools' listings, and the
// checks on a creation request.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"

namespace kelmora::android {

//! A device profile object: "identifier", "name", "oem" and "tag" (null when empty).
nlohmann::json android_device_type_value(std::string_view id, std::string_view name, std::string_view oem,
                                         std::string_view tag);

//! The device profiles of `avdmanager list device` output, in order: blocks of "id:", "Name:",
//! "OEM :" and "Tag :" lines; a block without id or name gives none.
nlohmann::json parse_device_profiles(std::string_view output);

//! The system images of `sdkmanager --list_installed` output, in order: one object per
//! "system-images;…" row ("abi", "apiLevel", "description", "identifier", "name", "tag").
nlohmann::json parse_system_images(std::string_view output);

//! Whether `name` may name a new AVD: one or more ASCII letters, digits, ".", "-" and "_".
bool valid_avd_name(std::string_view name);

}  // namespace kelmora::android

#pragma once
// The Android side of device boot and creation. This build has no Android emulator support:
// an Android id is an unknown emulator, creation fails and the creation options say why.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"

namespace kelmora::api::routes {

//! What a new emulator is made of: its name, device profile and system-image package.
struct AndroidEmulatorRequest {
  std::string name;
  std::string device_profile;
  std::string system_image;
};

using AndroidDone = std::function<void(error::AppResult<void>)>;
using AndroidValueDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! Starts the emulator of `id` and waits for it to finish booting.
void boot_android_device(const AppState& state, std::string id, AndroidDone done);
//! Creates the emulator; the result's "udid" is its device id.
void create_android_emulator(const AppState& state, AndroidEmulatorRequest request, AndroidValueDone done);
//! The Android creation choices ("deviceTypes", "systemImages").
void android_creation_options(const AppState& state, AndroidValueDone done);

}  // namespace kelmora::api::routes

#pragma once
// Starting an AVD's emulator (no window, no audio, the display in shared memory), waiting for
// Android inside it to finish booting, stopping it and wiping its user data: the pieces of
// `AndroidBridge::boot`, `wait_until_booted`, `shutdown` and `erase` that run no tool.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "android/timed_cache.hpp"
#include "error/app_error.hpp"

namespace kelmora::android {

//! How often `wait_until_booted` asks whether the boot has completed.
inline constexpr std::chrono::milliseconds kBootPollInterval{500};

//! The user-data files that erasing removes, in this order.
inline constexpr std::array<std::string_view, 5> kUserDataFiles = {"userdata-qemu.img", "cache.img", "data.img",
                                                                    "sdcard.img", "snapshots.img"};

//! The emulator's "-gpu" value for the KELMORA_ANDROID_GPU `setting`: "host" when unset, not
//! UTF-8 or blank; else the trimmed value in lower case with "-" as "_", which must be one of
//! auto, host, software, lavapipe, swiftshader, swangle, swiftshader_indirect.
error::AppResult<std::string> gpu_mode_from_setting(const std::optional<std::string>& setting);

//! The adb port beside `console_port` (one higher); 65535 has none.
error::AppResult<std::uint16_t> adb_port_for_console(std::uint16_t console_port);

//! The emulator's arguments for `avd_name`: -avd, the name, -no-window, -no-audio, -gpu `gpu`,
//! -ports "<console>,<adb>", -share-vid.
std::vector<std::string> emulator_arguments(const std::string& avd_name, const std::string& gpu,
                                            std::uint16_t console_port, std::uint16_t adb_port);

//! Starts `program` with `args` detached: a session of its own, standard streams on the null
//! device, no other descriptor, the service's environment. A thread of its own waits for it, so
//! it never lingers as a zombie. `Native` "Unable to start Android emulator `{}`: {}".
error::AppResult<void> start_detached_emulator(const std::string& avd_name, const std::filesystem::path& program,
                                               const std::vector<std::string>& args);

//! `now` + `timeout`, the latest representable moment when that lies beyond it.
SteadyClock::time_point saturating_deadline(SteadyClock::time_point now, std::chrono::nanoseconds timeout);

//! Whether a `getprop sys.boot_completed` answer says booted: "1" once trimmed.
bool boot_completed(std::string_view getprop_output);

//! Removes the user-data files in `data_dir` that exist, in order; a missing directory is
//! `NotFound`; the first file that cannot be removed ends it with `Native` "Unable to remove {}: {}".
error::AppResult<void> remove_user_data(const std::string& avd_name, const std::filesystem::path& data_dir);

}  // namespace kelmora::android

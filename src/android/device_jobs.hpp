#pragma once
// Android device jobs on the blocking pool: each runs its `AndroidBridge` calls as one job and
// hands the result to a continuation (on the worker).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "android/android_management.hpp"
#include "android/bridge.hpp"
#include "error/app_error.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"

namespace kelmora::android {

//! How long the boot job waits for Android to finish booting.
inline constexpr std::chrono::seconds kAndroidBootWait{240};

//! Runs `operation` on a fresh bridge as one blocking-pool job; a job that cannot be joined gives
//! `Internal` "Failed to join Android bridge task: {}".
template <class T>
void run_android_action(runtime::BlockingPool& pool,
                        std::function<error::AppResult<T>(const AndroidBridge&)> operation,
                        std::function<void(error::AppResult<T>)> done) {
  runtime::run_bridge_action<T>(
      pool, [operation = std::move(operation)] { return operation(AndroidBridge()); }, std::move(done),
      runtime::kAndroidBridgeJoinText);
}

using AndroidValuesDone = std::function<void(error::AppResult<std::vector<nlohmann::json>>)>;

//! The device record of every AVD, in AVD list order (listing and records in one job, as the
//! records of running emulators read their display through adb).
void android_device_values(const std::shared_ptr<runtime::BlockingPool>& pool, AndroidValuesDone done);

//! {"simulator": <record>} of the AVD of `id`; `NotFound` "Unknown Android emulator <id>".
void android_simulator_payload(runtime::BlockingPool& pool, std::string id, AndroidValueDone done);

//! Boots the emulator and waits up to 240 s for Android to finish booting, in one job.
void boot_android_device(runtime::BlockingPool& pool, std::string id, AndroidDone done);

//! Asks the emulator to exit.
void shutdown_android_device(runtime::BlockingPool& pool, std::string id, AndroidDone done);

//! Removes the user data of a stopped emulator.
void erase_android_device(runtime::BlockingPool& pool, std::string id, AndroidDone done);

//! Creates the AVD; {"udid": "android:<name>"}.
void create_android_emulator(runtime::BlockingPool& pool, AndroidEmulatorRequest request, AndroidValueDone done);

//! The device profiles and installed system images to create from.
void android_creation_options(runtime::BlockingPool& pool, AndroidValueDone done);

//! The emulator's UI automator hierarchy as an accessibility snapshot, `max_depth` passed on as
//! requested (the bridge caps it).
void android_accessibility_tree(runtime::BlockingPool& pool, std::string id, std::optional<std::uint64_t> max_depth,
                                AndroidValueDone done);

//! One touch ("began" presses, "ended" releases) at `x`, `y` (fractions of the display).
void android_send_touch(runtime::BlockingPool& pool, std::string id, std::string phase, double x, double y,
                        AndroidDone done);

//! A tap in one job: press at `x`, `y`, hold `hold_ms` on the job's thread (none for 0), release.
//! A failed press sends no release. A stop during the hold cuts it short: released, and the
//! tap answers `runtime::step_stopped_error`.
void android_tap(runtime::BlockingPool& pool, std::string id, double x, double y, std::uint64_t hold_ms, AndroidDone done,
                 std::stop_token stop = {});

}  // namespace kelmora::android

// The device routes name these three in api::routes.
namespace kelmora::api::routes {
using android::android_simulator_payload;
using android::boot_android_device;
using android::run_android_action;
}  // namespace kelmora::api::routes

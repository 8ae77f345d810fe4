#pragma once
// Starting an AVD's emulator (no window, no audio, the display in shared memory), waiting for
// Android inside it to finish booting, stopping it and wiping its user data: the pieces of
// `AndroidBridge::boot`, `wait_until_booted`, `shutdown` and `erase` that run no tool.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

//! The emulators this process started, by AVD name: the console port each was started on and,
//! once its process has ended, how it ended. Thread-safe; shared by the bridges of a process.
class StartedEmulators {
 public:
  struct Ended {
    std::uint16_t console_port = 0;
    int status = 0;            //!< the exit status (128 + signal for a signal)
    std::string last_output;   //!< its last lines of output, without the final line end
  };
  //! Records that `pid` was started as `avd_name`'s emulator (replacing an earlier start).
  void started(const std::string& avd_name, long pid, std::uint16_t console_port);
  //! Records how `pid` ended, when it is still the recorded start of its AVD.
  void ended(long pid, int status, std::string last_output);
  //! How the recorded start of `avd_name` ended; none while it runs or when none is recorded.
  std::optional<Ended> end_of(const std::string& avd_name) const;
  void forget(const std::string& avd_name);

 private:
  struct Start {
    long pid = 0;
    std::uint16_t console_port = 0;
    std::optional<Ended> end;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Start> starts_;
};

//! How many lines of an ended emulator's output its boot failure quotes.
inline constexpr std::size_t kEmulatorOutputLines = 4;

//! The last `lines` lines of `output` that hold more than white space, joined by line feeds.
std::string last_output_lines(std::string_view output, std::size_t lines);

//! Starts `program` with `args` detached: a session of its own, standard input on the null
//! device, standard output and error into an unnamed temporary file, no other descriptor, the
//! service's environment. A thread of its own waits for it, so it never lingers as a zombie,
//! and records in `started` how it ended, with its last lines of output.
//! `Native` "Unable to start Android emulator `{}`: {}".
error::AppResult<void> start_detached_emulator(const std::string& avd_name, const std::filesystem::path& program,
                                               const std::vector<std::string>& args, std::uint16_t console_port,
                                               std::shared_ptr<StartedEmulators> started);

//! The boot failure of an emulator that ended before Android inside it had booted: `Native`
//! naming the AVD, the console port and its last output (or its exit status when it wrote none).
error::AppError ended_while_booting(const std::string& avd_name, const StartedEmulators::Ended& end);

//! `now` + `timeout`, the latest representable moment when that lies beyond it.
SteadyClock::time_point saturating_deadline(SteadyClock::time_point now, std::chrono::nanoseconds timeout);

//! Whether a `getprop sys.boot_completed` answer says booted: "1" once trimmed.
bool boot_completed(std::string_view getprop_output);

//! Removes the user-data files in `data_dir` that exist, in order; a missing directory is
//! `NotFound`; the first file that cannot be removed ends it with `Native` "Unable to remove {}: {}".
error::AppResult<void> remove_user_data(const std::string& avd_name, const std::filesystem::path& data_dir);

}  // namespace kelmora::android

#pragma once
// The driver of Android emulators. Every operation blocks while it runs SDK tools (through the
// runner of android/sdk_tools.hpp), so callers run it as a job on the blocking pool; failures are
// `error::AppError` values. The bridge keeps no state of its own: the running-emulator map (2 s)
// and the console ports (60 s) are cached process-wide, each behind its own mutex that is never
// held while a tool runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "android/devices.hpp"
#include "android/sdk_tools.hpp"
#include "android/shared_video.hpp"
#include "android/timed_cache.hpp"
#include "error/app_error.hpp"

namespace kelmora::android {

//! AVD name → adb serial of its running emulator.
using RunningEmulatorMap = std::map<std::string, std::string>;
//! AVD name → console port.
using ConsolePortMap = std::map<std::string, std::uint16_t>;

inline constexpr std::chrono::seconds kRunningEmulatorsMaxAge{2};
inline constexpr std::chrono::seconds kConsolePortsMaxAge{60};

//! What to create: the AVD name, the device profile ("--device") and the system image package
//! ("--package").
struct AndroidEmulatorSpec {
  std::string name;
  std::string device;
  std::string package;
};

class DisplayMetricsCache;
class StartedEmulators;

//! The display metrics of a running emulator by its serial.
using DisplayMetricsReader = std::function<error::AppResult<AndroidDisplayMetrics>(const std::string& serial)>;

//! What a bridge works with. The defaults are the service's: the steady clock, the 30 s tool
//! deadline and the process-wide caches; tests give their own.
struct AndroidBridgeOptions {
  ClockFn now;  //!< the steady clock when empty
  std::chrono::milliseconds tool_deadline = kToolDeadline;
  std::shared_ptr<TimedCache<RunningEmulatorMap>> running_emulators;  //!< process-wide when empty
  std::shared_ptr<TimedCache<ConsolePortMap>> console_ports;          //!< process-wide when empty
  //! The emulators this process started (android/lifecycle.hpp); process-wide when empty.
  std::shared_ptr<StartedEmulators> started_emulators;
  //! Display sizes for device records of running emulators; none: `display_metrics_for_serial`.
  DisplayMetricsReader display_metrics;
  //! Drops what `display_metrics` keeps for a serial, so that its next read is fresh; none: the
  //! reader keeps nothing.
  std::function<void(const std::string& serial)> forget_display_metrics;
  std::shared_ptr<DisplayMetricsCache> display_metrics_cache;  //!< process-wide when empty
  //! The pause between two UI automator dump attempts.
  std::chrono::milliseconds hierarchy_retry_pause{250};
};

class AndroidBridge {
 public:
  explicit AndroidBridge(AndroidBridgeOptions options = {});

  //! adb with `args`, its output as text.
  error::AppResult<std::string> run_adb(const std::vector<std::string>& args) const;

  // Discovery and device records.

  //! Every AVD in AVD list order with its console port and, when running, its serial. No emulator
  //! tool: an empty list; an adb failure shows every AVD as not running.
  error::AppResult<std::vector<AndroidDevice>> list_devices() const;
  //! The device record of `device`.
  nlohmann::json device_value(AndroidDevice device) const;
  //! The AVD names the emulator tool lists (`emulator -list-avds`).
  error::AppResult<std::vector<std::string>> avd_names() const;
  //! Running emulators by AVD name: served from the cache within 2 s of the last scan; else adb
  //! lists the online emulators and each is asked its AVD name (unnamed ones are left out).
  error::AppResult<RunningEmulatorMap> running_emulators() const;
  //! Running emulators as a scan that began at `since` or later saw them: the cached scan when it
  //! began then, else a new one. One such scan runs at a time, so callers that asked together
  //! share it.
  error::AppResult<RunningEmulatorMap> running_emulators_since(SteadyClock::time_point since) const;
  //! `adb devices`: the serials of online emulators, in adb's order.
  error::AppResult<std::vector<std::string>> online_emulator_serials() const;
  //! The serial of the AVD's running emulator. With one emulator online that answers to no AVD
  //! name, any listed AVD that is not running under its own name resolves to it; otherwise
  //! `Native` "Android emulator `{}` is not running.".
  error::AppResult<std::string> resolve_serial(const std::string& avd_name) const;
  //! The console port derived from the AVD's position in the AVD list (cached 60 s);
  //! `NotFound` "Unknown Android AVD `{}`." for a name the list does not have.
  error::AppResult<std::uint16_t> console_port_for_avd(const std::string& avd_name) const;
  //! The AVD's data directory.
  std::filesystem::path avd_dir(const std::string& avd_name) const { return android::avd_dir(avd_name); }

  // Creation.

  //! The device profiles (`avdmanager list device`) and installed system images (`sdkmanager
  //! --list_installed`) to create from; empty lists and "unavailableReason" without the tools.
  error::AppResult<nlohmann::json> creation_options() const;
  //! Creates the AVD with avdmanager; {"udid": "android:<name>"}.
  error::AppResult<nlohmann::json> create_emulator(AndroidEmulatorSpec spec) const;

  // Apps, URLs, clipboard, logs and screenshots (android/apps.cpp). Each resolves the id's
  // serial and runs one adb command; install, uninstall, launch and URL judge success by the
  // exit status alone.

  //! `adb install -r <path>`; `BadRequest` "Android install expects an `.apk` path." first for
  //! a path without that exact suffix.
  error::AppResult<void> install_app(const std::string& id, const std::string& path) const;
  //! `adb uninstall <package>`.
  error::AppResult<void> uninstall_app(const std::string& id, const std::string& package) const;
  //! "package/activity" (both sides not empty): `am start -n`; anything else is a package
  //! started with the launcher intent (`am start … -p`).
  error::AppResult<void> launch_package(const std::string& id, const std::string& target) const;
  //! `am force-stop <package>` (of "package/activity", the package): the app's processes end.
  error::AppResult<void> stop_package(const std::string& id, const std::string& target) const;
  //! `pm clear <package>`: the app stops and its data is removed; "Failed" is refused.
  error::AppResult<void> clear_package_data(const std::string& id, const std::string& target) const;
  //! `am start -a android.intent.action.VIEW -d <url>`, the URL one quoted word.
  error::AppResult<void> open_url(const std::string& id, const std::string& url) const;
  //! `cmd clipboard get` without its trailing line ends.
  error::AppResult<std::string> pasteboard_text(const std::string& id) const;
  //! `cmd clipboard set <quoted text>`.
  error::AppResult<void> set_pasteboard_text(const std::string& id, const std::string& text) const;
  //! The last `limit` lines (at least 1) of `logcat -d -v threadtime` as log entries.
  error::AppResult<std::vector<nlohmann::json>> logs(const std::string& id, std::uint64_t limit) const;
  //! What `exec-out screencap -p` wrote, unchanged.
  error::AppResult<std::string> screenshot_png(const std::string& id) const;

  // Input (android/input.cpp). Touches go to the emulator console as mouse events in display
  // pixels; everything else runs the device's `input` and `cmd` commands.

  //! One console mouse event at the normalized point, pressed for "began", "moved" and "down",
  //! released for "ended", "cancelled" and "up" (trimmed, any letter case).
  error::AppResult<void> send_touch(const std::string& id, std::string_view phase, double x, double y) const;
  //! `input swipe` between two normalized points over `duration_ms`.
  error::AppResult<void> send_swipe(const std::string& id, double start_x, double start_y, double end_x, double end_y,
                                    std::uint64_t duration_ms) const;
  //! A HID keyboard usage with its modifier mask: typed as text when it is a character and no
  //! control, option or command is held; else a key event or a key combination.
  error::AppResult<void> send_key(const std::string& id, std::uint16_t usage, std::uint32_t modifiers) const;
  //! `input text` with the text encoded for it (one call per piece, see `input_text_pieces`).
  error::AppResult<void> type_text_adb(const std::string& id, std::string_view text) const;
  //! "home", "back", "lock" or "side-button" (exactly); a lock held over 500 ms is pressed
  //! again after the hold.
  error::AppResult<void> press_button(const std::string& id, std::string_view button, std::uint32_t hold_ms) const;
  error::AppResult<void> press_home(const std::string& id) const;
  //! The back key, which closes the soft keyboard.
  error::AppResult<void> dismiss_keyboard(const std::string& id) const;
  error::AppResult<void> open_app_switcher(const std::string& id) const;
  //! Reads the night mode and sets the other one.
  error::AppResult<void> toggle_appearance(const std::string& id) const;
  //! `input keyevent <code>` on the emulator with this serial.
  error::AppResult<void> press_android_key(const std::string& serial, std::uint16_t code) const;

  // Rotation and the chrome profile (android/rotation.cpp).

  //! Locks the rotation `quarter_turns` from the current one and waits up to 4 s for the display
  //! to show it (not showing is no error).
  error::AppResult<void> rotate_by_quarter_turns(const std::string& id, std::int16_t quarter_turns) const;
  //! The device-chrome profile of the emulator's display.
  error::AppResult<nlohmann::json> chrome_profile(const std::string& id) const;
  // Shared video (android/shared_video.cpp).

  //! Maps the shared video of the id's emulator ("videmulator<console port>", the port of its
  //! serial, else the one planned for the AVD). An error means it is not shared yet.
  error::AppResult<AndroidSharedVideoFrameStream> shared_video_frame_stream(const std::string& id) const;

  // UI automator hierarchy (android/ui_hierarchy.cpp).

  //! The emulator's view hierarchy as an accessibility snapshot ("roots", "source",
  //! "availableSources"), `max_depth` capped at 80 (80 when none). Up to 10 dumps, a pause
  //! apart; after the last failed one its error (the dump command's, "Unable to parse
  //! UIAutomator XML: {}" or the display metrics').
  error::AppResult<nlohmann::json> accessibility_tree(const std::string& id,
                                                      std::optional<std::uint64_t> max_depth) const;

  // Boot, readiness, shutdown and erase (android/lifecycle.cpp).

  //! Starts the AVD's emulator detached unless it runs already; does not wait for it.
  error::AppResult<void> boot(const std::string& id) const;
  //! Returns once the emulator reports `sys.boot_completed` 1, asking every 500 ms; `Native`
  //! "Android emulator `{}` did not finish booting in time." at the first check past `timeout`,
  //! and at once when the emulator `boot` started has ended (`ended_while_booting`).
  //! Success (and a shutdown) drops the running-emulator scan, so that listings see the change.
  error::AppResult<void> wait_until_booted(const std::string& id, std::chrono::nanoseconds timeout) const;
  //! Asks the running emulator to exit (`adb emu kill`); does not wait for it.
  error::AppResult<void> shutdown(const std::string& id) const;
  //! Removes the user-data files of a stopped emulator; `BadRequest` while it runs.
  error::AppResult<void> erase(const std::string& id) const;

  // Display metrics (android/display_metrics.cpp).

  //! The display of the emulator at `serial`, served from the cache for under a second.
  error::AppResult<AndroidDisplayMetrics> display_metrics_for_serial(const std::string& serial) const;
  //! Drops the cached display of `serial`.
  void invalidate_display_metrics_for_serial(const std::string& serial) const;

 private:
  SteadyClock::time_point now() const;
  std::optional<std::string> avd_name_of_serial(const std::string& serial) const;
  //! The serial of the emulator of an "android:<avd>" id.
  error::AppResult<std::string> serial_of_id(const std::string& id) const;
  //! The display metrics of `serial` from the options' reader; `Native` when there is none.
  error::AppResult<AndroidDisplayMetrics> read_display_metrics(const std::string& serial) const;
  void forget_display_metrics(const std::string& serial) const;
  //! `press_android_key` on the emulator of an id.
  error::AppResult<void> press_key_of_id(const std::string& id, std::uint16_t code) const;

  AndroidBridgeOptions options_;
};

}  // namespace kelmora::android

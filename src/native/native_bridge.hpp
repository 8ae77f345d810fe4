#pragma once
// The service's stateless entry to one-shot native operations on a simulator named by its
// UDID. Every operation blocks its thread until the native layer answers: the service runs them
// on the blocking pool, the command line calls them directly. Text arguments holding a NUL byte
// are refused before any native call; every native failure becomes `Native` with the native
// text (or "Unknown native error."), through `take_error`.
#include <cstdint>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "native/chrome_profile.hpp"
#include "native/log_entry.hpp"
#include "native/log_filters.hpp"
#include "native/native_input_session.hpp"
#include "native/native_session.hpp"
#include "native/simulator.hpp"

namespace kelmora::native::bridge {

//! The watch to create and pair with a new simulator.
struct NativePairedWatchSpec {
  std::string name;
  std::string device_type_identifier;
  std::optional<std::string> runtime_identifier;
};

//! A point in the screen points of accessibility frames.
struct AccessibilityPoint {
  double x = 0;
  double y = 0;
};

class NativeBridge {
 public:
  //! The native accessibility snapshot, parsed: depth min(`max_depth`, 80) (80 when none);
  //! re-read up to 4 times, 100 ms apart, while it comes back empty (no point, depth above 0);
  //! one repeat 250 ms after a CoreSimulator mismatch. With `limit`, all of it (every read and
  //! pause) ends within it: no read starts past it, and each is given what is left.
  error::AppResult<nlohmann::json> accessibility_snapshot_with_options(
      std::string_view udid, std::optional<AccessibilityPoint> point, std::optional<std::size_t> max_depth,
      bool interactive_only, std::optional<std::chrono::milliseconds> limit = std::nullopt) const;
  //! The inventory in the native order.
  error::AppResult<std::vector<Simulator>> list_simulators() const;
  //! The first record whose UDID equals `udid` byte for byte; lists afresh every time.
  error::AppResult<std::optional<Simulator>> simulator(std::string_view udid) const;
  //! Shuts the simulator down (one that is not booted counts as shut down).
  error::AppResult<void> shutdown_simulator(std::string_view udid) const;
  error::AppResult<void> erase_simulator(std::string_view udid) const;
  //! Boots through CoreSimulator; a simulator that is booted already counts as booted.
  error::AppResult<void> boot_simulator(std::string_view udid) const;
  //! {"deviceTypes", "runtimes"} as the native layer gives them.
  error::AppResult<nlohmann::json> simulator_creation_options() const;
  //! The native creation result: {"udid"} and, with a watch, "pairedWatchUDID".
  error::AppResult<nlohmann::json> create_simulator(std::string_view name, std::string_view device_type_identifier,
                                                    const std::optional<std::string>& runtime_identifier,
                                                    const std::optional<NativePairedWatchSpec>& paired_watch) const;
  //! Apple TV and Apple Watch simulators; false for a UDID that is not listed.
  error::AppResult<bool> simulator_has_fixed_orientation(std::string_view udid) const;

  // Apps, pasteboard, URLs, appearance and recent logs (native_bridge_apps.cpp).
  //! An `.app` bundle or `.ipa` archive at `path`.
  error::AppResult<void> install_app(std::string_view udid, std::string_view path) const;
  error::AppResult<void> uninstall_app(std::string_view udid, std::string_view bundle_id) const;
  error::AppResult<void> open_url(std::string_view udid, std::string_view url) const;
  error::AppResult<void> launch_bundle(std::string_view udid, std::string_view bundle_id) const;
  //! Stops the app when it runs and removes the files of its data container.
  error::AppResult<void> clear_app_data(std::string_view udid, std::string_view bundle_id) const;
  //! Stops the app when it runs, then launches it: a new process on its first screen.
  error::AppResult<void> relaunch_bundle(std::string_view udid, std::string_view bundle_id) const;
  error::AppResult<void> toggle_appearance(std::string_view udid) const;
  //! The text exactly as given, the empty one included.
  error::AppResult<void> set_pasteboard_text(std::string_view udid, std::string_view text) const;
  error::AppResult<std::string> pasteboard_text(std::string_view udid) const;
  //! The entries of the last `seconds` that pass `filters`, the newest `limit` of them (0: none),
  //! oldest first.
  error::AppResult<std::vector<LogEntry>> recent_logs(std::string_view udid, double seconds, std::uint64_t limit,
                                                      const LogFilters& filters) const;

  error::AppResult<void> press_home(std::string_view udid) const;
  error::AppResult<void> open_app_switcher(std::string_view udid) const;
  //! x and y normalised to 0..1; the phase word is passed on unchecked.
  error::AppResult<void> send_touch(std::string_view udid, std::string_view phase, double x, double y) const;
  error::AppResult<void> send_key(std::string_view udid, std::uint16_t usage, std::uint32_t modifiers) const;
  error::AppResult<void> press_button(std::string_view udid, std::string_view button, std::uint32_t duration_ms) const;
  //! Usage page and usage reach the native layer only when both are given.
  error::AppResult<void> send_button(std::string_view udid, std::string_view button, bool pressed,
                                     std::optional<std::uint32_t> usage_page, std::optional<std::uint32_t> usage) const;
  //! Refused for Apple TV and Apple Watch simulators (a failed lookup does not refuse).
  error::AppResult<void> rotate_left(std::string_view udid) const;
  error::AppResult<void> rotate_right(std::string_view udid) const;
  //! A finite delta, on an Apple Watch simulator (or one the lookup cannot place).
  error::AppResult<void> rotate_crown(std::string_view udid, double delta) const;

  //! The device chrome profile of the simulator's device type.
  error::AppResult<ChromeProfile> chrome_profile(std::string_view udid) const;
  //! PNG bytes of the chrome image (3 pixels per unit), with or without the hardware buttons.
  error::AppResult<std::vector<std::uint8_t>> chrome_png_with_buttons(std::string_view udid, bool include_buttons) const;
  error::AppResult<std::vector<std::uint8_t>> chrome_button_png(std::string_view udid, std::string_view button,
                                                                bool pressed) const;
  error::AppResult<std::vector<std::uint8_t>> screen_mask_png(std::string_view udid) const;

  // Screenshots and screen recordings (native_bridge_capture.cpp). Each blocks for the whole
  // capture; the bytes are the file the simulator tool wrote.
  error::AppResult<std::vector<std::uint8_t>> screenshot_png(std::string_view udid, bool include_bezel) const;
  //! Any duration is passed on; the native layer refuses what is not finite and above 0.
  error::AppResult<std::vector<std::uint8_t>> screen_recording_mp4(std::string_view udid, double seconds) const;
  //! The recording identifier of a newly started open-ended recording.
  error::AppResult<std::string> start_screen_recording(std::string_view udid) const;
  //! Stops the recording named by `recording_id` (not a UDID).
  error::AppResult<std::vector<std::uint8_t>> stop_screen_recording(std::string_view recording_id) const;
  //! The UDID of the running recording named by `recording_id`; none when none runs under it.
  std::optional<std::string> screen_recording_udid(std::string_view recording_id) const;
  //! Kills every open-ended recording still running and removes its file (service stop).
  void abandon_screen_recordings() const;

  //! A streaming session attached to the display, not started (blocks up to about 12 s).
  error::AppResult<NativeSession> create_session(std::string_view udid) const;
  //! A persistent input handle (attached without the display).
  error::AppResult<NativeInputSession> create_input_session(std::string_view udid) const;
};

}  // namespace kelmora::native::bridge

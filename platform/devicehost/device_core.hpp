#pragma once
// The heart of a booted simulated device, shared by the device host process and the
// in-process form unit tests use: its screen surface, its scene, the decoder that turns HID
// messages, orientation messages and Darwin notifications into scene changes (a tap on an
// element performs its actions), the renderer, the accessibility answers over the same
// elements, and `events.ndjson` in the device directory with one line per event received.
//
// Not thread-safe: its owner serialises calls.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "platform/coresim/surface.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/scene.hpp"

namespace kelmora::platform::devicehost {

struct DeviceProfile {
  std::string udid;
  std::string name;
  std::string device_type_name;  //!< "iPhone 15"
  std::string family;            //!< "iPhone", "iPad", "Apple TV", "Apple Watch", "Android"
  std::uint32_t width = 0;       //!< screen pixels, portrait
  std::uint32_t height = 0;
  double scale = 1;
};

//! How long a touch's ring stays drawn after the touch ended.
inline constexpr std::chrono::milliseconds kTouchRingTime{250};

//! The GSEvent orientation message: 108 bytes, orientation code at offset 76.
inline constexpr std::size_t kOrientationMessageSize = 108;
inline constexpr std::size_t kOrientationCodeOffset = 76;
//! Darwin notification names that rotate the device, by orientation code 1..4.
std::string_view rotation_notification(Orientation orientation);

class DeviceCore {
 public:
  //! Creates the screen surface under `surface_name` and draws the first frame.
  static error::Result<std::unique_ptr<DeviceCore>> create(DeviceProfile profile, std::filesystem::path device_dir,
                                                           const std::string& surface_name);

  //! Removes the surface's name: readers that still map it keep their frames.
  ~DeviceCore();

  const DeviceProfile& profile() const { return profile_; }
  const std::shared_ptr<coresim::Surface>& surface() const { return surface_; }
  const Scene& scene() const { return scene_; }

  //! Decodes one Indigo message, logs it and applies it to the scene.
  error::Status apply_hid(std::span<const std::uint8_t> message);
  //! Applies the GSEvent orientation message.
  error::Status apply_orientation_message(std::span<const std::uint8_t> message);
  //! Logs a Darwin notification; the rotation notifications rotate.
  void apply_notification(const std::string& name);
  // Input that arrives as actions rather than HID messages (the Android device host's).
  //! Logs one event line; "seq" is put first.
  void log(const nlohmann::ordered_json& event);
  //! The home screen in front (the app in front leaves it).
  void go_home(std::string_view source);
  void open_app_switcher(std::string_view source);
  //! Closes the app switcher, else takes the app or page in front away (the home screen shows).
  void go_back();
  //! Types UTF-8 text, also into the focused text field.
  void type_text(std::string_view text);
  void set_orientation(Orientation orientation, std::string_view source) { rotate(orientation, source); }

  //! Re-reads the installed apps, running apps, pasteboard, appearance and foreground app
  //! (device_apps.hpp).
  void reload_device_state();
  //! The apps built into the device's system: launched, in front, running and in the trees
  //! like installed apps (an installed app of the same identifier wins), but not among the
  //! home screen's installed icons (the system shell has its own).
  void set_system_apps(std::vector<apps::AppBundle> system_apps);
  //! Reaps the app processes this device started and forgets apps whose process ended (an app
  //! in front whose process ended leaves the home screen in front, as a crash does).
  void refresh_processes();
  //! An app with a running process and the screen it shows.
  struct RunningApp {
    long pid = 0;
    std::string bundle_id;
    std::string name;
    bool front = false;    //!< the app in front
    std::string screen = {};  //!< the current screen's id; empty for an app without screens
    //! That screen's elements (null without screens); valid until the core changes.
    const std::vector<Element>* elements = nullptr;
  };
  //! The apps with a running process, in pid order.
  std::vector<RunningApp> running_apps() const;
  //! Answers one accessibility request of the host protocol (host_protocol.hpp): a JSON object
  //! in, a JSON object out ({"error"} when it cannot be served).
  std::string accessibility(std::string_view request_json);

  //! Draws and publishes a frame when the scene changed since the last; returns the published
  //! sequence number, or 0 when nothing changed (or every buffer was pinned: retried later).
  std::uint64_t render_if_dirty();
  //! Stamps `number` (draw_frame_stamp) into every frame from now on and marks the scene changed.
  void set_frame_stamp(std::uint16_t number) {
    stamp_ = number;
    dirty_ = true;
  }
  //! Whether the scene changed since the last published frame (a touch ring that has had its
  //! time counts as a change).
  bool dirty() const { return dirty_ || (next_redraw() && *next_redraw() <= clock_()); }
  //! When a frame is due without further input: the oldest touch ring's end of time.
  std::optional<std::chrono::steady_clock::time_point> next_redraw() const;
  //! The clock of the touch rings' time (tests set one of their own).
  void set_clock(std::function<std::chrono::steady_clock::time_point()> clock) { clock_ = std::move(clock); }
  //! Takes up a new camera picture of the app in front (apps::camera_view_path), marking the
  //! scene changed; returns whether the app in front shows one.
  bool poll_camera_view();

 private:
  DeviceCore(DeviceProfile profile, std::filesystem::path device_dir, std::shared_ptr<coresim::Surface> surface);
  void log_event(const std::string& json_line);
  void rotate(Orientation orientation, std::string_view source);
  void press_home(std::uint64_t down_ns, std::uint64_t up_ns);
  //! Shows the home screen or the app switcher; the app in front leaves it.
  void show_system_screen(Screen screen, std::string_view type, std::string_view source);

  //! The app's screens and where it is, kept while its process lives.
  struct AppUi {
    long pid = 0;
    std::filesystem::path bundle;
    std::vector<UiScreen> screens;
    std::size_t current = 0;
  };
  //! What is in front on the screen: whose UI it is and its elements.
  struct FrontUi {
    long pid = 0;
    std::string root_id;
    std::string name;
    std::vector<Element> computed;
    const std::vector<Element>* elements = nullptr;
  };
  FrontUi front_ui() const;
  //! The UI state of a running app's process, made afresh for a new process or install.
  AppUi& ui_of(const apps::AppBundle& app, long pid);
  //! The screen's size in points in the current orientation.
  Rect screen_rect() const;
  //! A touch (normalized, on the portrait glass) in screen points of the current orientation.
  std::pair<double, double> touch_point(double x, double y) const;
  //! The front app's UI state; null when no app with screens is in front.
  AppUi* front_app_ui();
  //! Copies the front app's current screen into the scene.
  void show_front_app_screen();
  //! Performs what the tapped element (as hit on the screen) does.
  void activate(long owner, const Element& tapped);
  void perform(AppUi* ui, const std::string& element_id, const ElementAction& action);
  void launch(const std::string& bundle_id);
  void type_into_focused_field(char c, bool erase);
  void paste_into_focused_field(std::string_view text);
  void clear_foreground_state();

  std::vector<apps::AppBundle> installed_;  //!< then the system apps not installed over
  std::vector<apps::AppBundle> system_apps_;
  std::map<std::string, long> running_;  //!< bundle identifier -> pid (state.json)
  std::map<std::string, AppUi> app_ui_;  //!< by bundle identifier
  std::vector<long> launched_;           //!< app processes this device started (its children)
  std::function<std::chrono::steady_clock::time_point()> clock_ = [] { return std::chrono::steady_clock::now(); };
  //! The element a single-finger touch went down on (its owner's pid and its id).
  std::optional<std::pair<long, std::string>> pressed_;

  DeviceProfile profile_;
  std::filesystem::path device_dir_;
  std::filesystem::path events_path_;
  std::shared_ptr<coresim::Surface> surface_;
  Scene scene_;
  bool dirty_ = true;
  std::uint64_t event_seq_ = 0;
  std::optional<std::uint16_t> stamp_;
  // Home-button press tracking (down time of the press in progress, up time of the last).
  std::uint64_t home_down_ns_ = 0;
  std::uint64_t last_home_up_ns_ = 0;
  bool home_down_ = false;
  // A touch that began at the bottom edge, and where: swiping up from there goes Home.
  bool bottom_edge_touch_ = false;
  double edge_start_y_ = 0;
  // The scene without its touch marks, redrawn only when what it shows changes.
  std::vector<std::uint8_t> background_;
  std::string background_key_;
  std::uint64_t background_number_ = 0;
  // What each surface buffer holds: the background it was filled from (0: unknown) and the rows
  // drawn over it since, which the next frame in that buffer restores from the background.
  struct BufferRows {
    std::uint64_t background = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> drawn;
  };
  std::array<BufferRows, coresim::Surface::kBufferCount> buffer_rows_{};
  // The front app's camera picture (width, height, BGRA rows) and the file it was read from.
  std::vector<std::uint8_t> camera_view_;
  std::string camera_view_key_;
};

//! The latency measurement's frame stamps: an increasing number drawn into the frames
//! (DeviceCore::set_frame_stamp) and a "NUMBER UNIX_TIME_NS" line appended to a file as each
//! stamped frame is published.
class FrameStampLog {
 public:
  static error::Result<std::unique_ptr<FrameStampLog>> open(const std::filesystem::path& path);
  ~FrameStampLog();
  FrameStampLog(const FrameStampLog&) = delete;
  FrameStampLog& operator=(const FrameStampLog&) = delete;

  //! Stamps the next number into the core's frames.
  void next(DeviceCore& core) { core.set_frame_stamp(++number_); }
  //! Records that the frame with the current number was published now.
  void published();

 private:
  explicit FrameStampLog(std::FILE* file) : file_(file) {}
  std::FILE* file_;
  std::uint16_t number_ = 0;
};

}  // namespace kelmora::platform::devicehost

#pragma once
// The device host in Android mode: the emulator of one AVD (android_avd.hpp). It owns the
// device core (the same scene, renderer and apps as an iOS device, with the Android system
// shell), serves the emulator console (android_console.hpp) on the console port, publishes the
// display in the shared video memory (android_video.hpp) when started with share_video, goes
// through the boot stages (emulator.json "offline", then "device", then "booted") and answers
// the device shell's commands on the socket device/host.json names (host_protocol.hpp: HELLO, SCENE,
// RELOAD, ACCESSIBILITY, HID, SHUTDOWN and ANDROID). Every event goes to
// <AVD directory>/device/events.ndjson.
//
// Its fault switches are the AVD's faults.json (read afresh at each use):
//   "boot":    {"onlineMs": 200, "bootedMs": 1000, "neverOnline": false, "neverBooted": false}
//              (times after the start)
//   "console": android_console.hpp
//   "video":   {"delayMs": N (the segment appears late), "writerField": N, "width": N,
//              "height": N (what the header claims), "objectSize": N (bytes), "continuous":
//              true (a new frame every refresh even when nothing changed)}
//   "rotation": {"delayMs": N, "never": true} (when a requested rotation shows)
//   "display": {"report": "override" | "logicalFrame" | "none"} (what `dumpsys display` prints)
//   "props":   {name: value or null} over the generated system properties
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"

namespace kelmora::platform::devicehost::android {

struct AndroidHostOptions {
  std::filesystem::path avd_dir;
  std::uint16_t console_port = 5554;
  std::uint16_t adb_port = 5555;
  std::string gpu = "auto";
  bool share_video = false;
  bool wipe_data = false;
  //! Frames per second; 0: the AVD's hw.lcd.vsync (60 when absent).
  double refresh_rate = 0;
  //! When set (latency measurement only), every refresh draws a new frame stamped with an
  //! increasing number (scene_renderer.hpp) and appends "NUMBER UNIX_TIME_NS" to this file as
  //! it is written to the shared video.
  std::filesystem::path frame_stamps;
};

class AndroidHost {
 public:
  //! Claims the AVD (one emulator per AVD), prepares its user data, binds the console port
  //! and the host socket, creates the display; fails with the emulator's error text.
  static error::Result<std::unique_ptr<AndroidHost>> create(const AndroidHostOptions& options);
  ~AndroidHost();

  //! Records the emulator (emulator.json, stage "offline").
  error::Status publish();
  //! Serves until the console's kill, SHUTDOWN, SIGTERM, SIGINT or SIGHUP, or until the AVD
  //! is deleted; then removes the record, the shared video and the socket.
  error::Status run();

  struct State;

 private:
  explicit AndroidHost(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelmora::platform::devicehost::android

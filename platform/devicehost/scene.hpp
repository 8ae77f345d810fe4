#pragma once
// What a simulated device's screen shows: status bar, home screen or app switcher, the app in
// front with its current screen's elements, touch marks, orientation. The HID decoder changes
// it; the renderer draws it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/devicehost/scene_model.hpp"

namespace kelmora::platform::devicehost {

//! Device orientation codes as the orientation message and notifications name them.
enum class Orientation : std::uint32_t { Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 3, LandscapeRight = 4 };

std::string_view orientation_name(Orientation orientation);

struct TouchMark {
  double x = 0;  //!< normalized, in the portrait frame of the screen
  double y = 0;
  bool active = false;
  std::chrono::steady_clock::time_point ended = {};  //!< when the touch ended (rings only)
};

enum class Screen { Home, AppSwitcher };

//! An app on the home screen or in the app switcher.
struct AppIcon {
  std::string name;
  std::string bundle_id;
  bool operator==(const AppIcon&) const = default;
};

struct Scene {
  //! The Android system shell (launcher apps, the browser "Chrome") instead of the iOS one.
  bool android = false;
  Orientation orientation = Orientation::Portrait;
  Screen screen = Screen::Home;
  //! Fingers down now (at most two).
  std::vector<TouchMark> contacts;
  //! Where the latest touches ended, newest last (at most 8), each for a moment after its end.
  std::deque<TouchMark> recent;
  std::uint64_t home_presses = 0;
  double crown = 0;
  //! What the keyboard typed (newest last, at most 64 characters; backspace erases).
  std::string typed;
  //! Modifier keys held now (HID usages, in press order).
  std::vector<std::uint32_t> held_modifiers;
  bool caps_lock = false;
  std::vector<AppIcon> installed_apps;
  //! Apps with a running process, by name (the app switcher's cards).
  std::vector<AppIcon> running_apps;
  //! The dark appearance instead of the light one.
  bool dark = false;
  std::string pasteboard;
  //! An app or the built-in browser in front of the home screen.
  struct Foreground {
    std::string kind;   //!< "app" or "browser"
    std::string title;  //!< the app's Scene.json title, else its name; "Safari" ("Chrome") for the browser
    std::string url;    //!< the URL it was opened with, if any
    std::uint32_t color = 0xffffff;
    std::string name;       //!< the app's name ("Safari" for the browser)
    std::string bundle_id;  //!< the app's; empty for the browser
    long pid = 0;           //!< the app's process
    //! The app's Scene.json has screens: `screen` and `elements` are what it shows (drawn in
    //! place of the title).
    bool has_screens = false;
    std::string screen;
    std::vector<Element> elements;
    bool operator==(const Foreground&) const = default;
  };
  std::optional<Foreground> foreground;
  //! Raised on every change of what the elements of the front app show.
  std::uint64_t revision = 0;
};

}  // namespace kelmora::platform::devicehost

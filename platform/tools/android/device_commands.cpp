// The device shell's commands. The adb stand-in runs a shell line with /bin/sh, PATH on these
// (each a name of this program) and the device in KELMORA_ANDROID_AVD_DIR and
// KELMORA_ANDROID_SERIAL; each acts on the emulator's device host (host_protocol.hpp) or its
// data directory (device_apps.hpp). Outputs:
//   input text T | keyevent [--longpress] K… | keycombination K… | tap X Y |
//         swipe X1 Y1 X2 Y2 [MS] | draganddrop … | motionevent DOWN|UP|MOVE X Y   (nothing)
//   am start [-a A] [-c C] [-d URI] [-n PKG/ACT] [-p PKG] …   "Starting: Intent { … }";
//         nothing to start: "Error: Activity class {…} does not exist." or "Error: Activity not
//         started, unable to resolve Intent { … }", status 1;  am force-stop PKG
//   cmd uimode night [yes|no|auto]   "Night mode: yes|no"
//   cmd clipboard get | set TEXT…    the text and "\n" | nothing
//   cmd window user-rotation [-d 0] lock R | set-ignore-orientation-request … |
//         fixed-to-user-rotation …   (nothing)
//   cmd package list packages [-3|-s] | pm list packages [-3|-s]   "package:<name>" lines (-3:
//         the installed apps only, -s: the system's only);  pm clear PKG   stops the app and
//         empties its data container: "Success" (an unknown package: "Failed", status 1)
//   dumpsys display   the display service's state (see display_text)
//   wm size | wm density   "Physical size: WxH" | "Physical density: D"
//   getprop [NAME [DEFAULT]]   the value | every "[name]: [value]"
//   uiautomator dump [PATH]    writes ui_hierarchy.hpp's XML (default /sdcard/window_dump.xml),
//         "UI hierchary dumped to: PATH"
//   logcat [-d] [-v threadtime|brief|time] [-t N] [-c]   the device log (an app's output under
//         its package as tag; the system's records as ActivityManager of the emulator's pid)
//   screencap -p [PATH]   a PNG of the screen
//   cat PATH…             files of /sdcard, /storage/emulated/0 and /data/local/tmp
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "env/settings.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/frame_png.hpp"
#include "platform/tools/android/apk.hpp"
#include "platform/tools/android/tool_support.hpp"
#include "platform/tools/android/ui_hierarchy.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::android {
namespace {

namespace apps = devicehost::apps;
namespace fs = std::filesystem;

// What a command works on. device_command builds it once per call, after both the AVD directory
// and the emulator's record have been read, and passes it by const reference, so a handler can
// rely on both being there.
struct Device {
  // The caller's serial, or the emulator record's own when that was empty; getprop reports it as
  // ro.serialno.
  std::string serial;
  avd::Avd avd;
  // The pid here signs the ActivityManager records in the log, and the stage decides the boot
  // properties in getprop.
  avd::EmulatorRecord record;
  // The apps:: functions take this directory, while connect_host, notify_host and
  // device_storage_path take avd.dir itself, so the two must not be swapped.
  fs::path data() const { return avd::device_dir(avd.dir); }
};

// The separator goes before each word but the first one taken: {"text", "a", "b"} from 1 gives "a
// b". A start at or past the end gives an empty string.
std::string join(const std::vector<std::string>& words, std::size_t from, const char* separator = " ") {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (i > from ? separator : "") + words[i];
  return out;
}

// Takes an argument only as a whole finite number: "-5" and "1e2" (100) pass, while "12px" stops
// the parse early and "nan" and "inf" fail the isfinite test.
std::optional<double> number(const std::string& text) {
  // For empty text strtod returns 0 and leaves end at the start, which is also the end, so the
  // check below would accept it as a zero.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Opens a connection for this one request. A failed connection and a failed request both come back
// as the error of the result, so callers have a single check to make.
error::Result<nlohmann::json> request(const Device& device, const nlohmann::json& body) {
  auto host = connect_host(device.avd.dir);
  if (!host.ok()) return std::move(host).error();
  return host_request(**host, body);
}

// For commands that print nothing when they succeed: the reply's content is dropped, and an error
// is printed behind the tool's name.
int request_or_fail(const std::string& tool, const Device& device, const nlohmann::json& body) {
  auto reply = request(device, body);
  if (!reply.ok()) return fail(tool + ": " + reply.error().to_string());
  return 0;
}

// An installed app, else a system app of the device (avd::system_apps_dir).
std::optional<apps::AppBundle> find_app(const Device& device, const std::string& package) {
  // Installed apps are looked up first, so an installed bundle takes precedence over a system app
  // with the same package name.
  if (auto app = apps::installed_app(device.data(), package)) return app;
  for (auto& app : apps::bundles_in(avd::system_apps_dir()))
    if (app.bundle_id == package) return std::move(app);
  return std::nullopt;
}

// ---- input

std::optional<long> key_code(const std::string& word) {
  // The values are Android's KeyEvent constants. The table is built on first use and kept for the
  // life of the process.
  static const std::map<std::string, long> names = {
      {"KEYCODE_HOME", 3},   {"KEYCODE_BACK", 4},  {"KEYCODE_APP_SWITCH", 187}, {"KEYCODE_POWER", 26},
      {"KEYCODE_ENTER", 66}, {"KEYCODE_DEL", 67},  {"KEYCODE_TAB", 61},         {"KEYCODE_SPACE", 62},
      {"KEYCODE_ESCAPE", 111}, {"KEYCODE_MENU", 82}, {"KEYCODE_VOLUME_UP", 24}, {"KEYCODE_VOLUME_DOWN", 25},
      {"KEYCODE_DPAD_UP", 19}, {"KEYCODE_DPAD_DOWN", 20}, {"KEYCODE_DPAD_LEFT", 21}, {"KEYCODE_DPAD_RIGHT", 22},
      {"KEYCODE_CTRL_LEFT", 113}, {"KEYCODE_ALT_LEFT", 57}, {"KEYCODE_SHIFT_LEFT", 59}, {"KEYCODE_META_LEFT", 117}};
  if (auto found = names.find(word); found != names.end()) return found->second;
  if (word.size() == 9 + 1 && word.starts_with("KEYCODE_") && word[8] >= 'A' && word[8] <= 'Z') return word[8] - 'A' + 29;
  // A plain number up to 1000 is accepted without a look at the table, so "3" and KEYCODE_HOME
  // give the same code. Anything else ends as nullopt, which input turns into its usage error.
  auto parsed = env::parse_unsigned_decimal(word);
  if (parsed && *parsed <= 1000) return static_cast<long>(*parsed);
  return std::nullopt;
}

// Puts the problem ahead of the usage text and returns fail's status, so a caller can end with it
// in one statement.
int input_usage(const std::string& problem) {
  return fail("Error: " + problem +
              "\nUsage: input [<source>] <command> [<arg>...]\n\nThe commands and default sources are:\n"
              "      text <string> (Default: keyboard)\n      keyevent [--longpress|--doubletap] <key code number or name> ... (Default: keyboard)\n"
              "      tap <x> <y> (Default: touchscreen)\n      swipe <x1> <y1> <x2> <y2> [duration(ms)] (Default: touchscreen)\n"
              "      draganddrop <x1> <y1> <x2> <y2> [duration(ms)] (Default: touchscreen)\n"
              "      press (Default: trackball)\n      roll <dx> <dy> (Default: trackball)\n"
              "      motionevent <DOWN|UP|MOVE|CANCEL> <x> <y> (Default: touchscreen)\n"
              "      keycombination [-t duration(ms)] <key code 1> <key code 2> ... (Default: keyboard)");
}

// Turns one command line into at most one host request. The arguments are checked before the
// request is sent, so a bad one leaves the device untouched.
int input(const Call& call, const Device& device) {
  static const std::set<std::string> sources = {"keyboard", "mouse", "joystick", "touchnavigation", "touchpad",
                                                "trackball", "stylus", "dpad", "gesture", "touchscreen", "gamepad"};
  std::vector<std::string> args = call.args;
  // A leading source is accepted and dropped: "touchscreen tap 1 2" is handled as "tap 1 2". The
  // arguments are copied above because the call is const.
  if (!args.empty() && sources.contains(args[0])) args.erase(args.begin());
  if (args.empty()) return input_usage("no command");
  const std::string command = args[0];
  if (command == "text") {
    if (args.size() < 2) return input_usage("Invalid arguments for command: text");
    // The shell has already split the text into words, so they are rejoined with single spaces.
    std::string text = join(args, 1);
    // The only escape the device's text command knows: "%s" is a space.
    for (std::size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, " ");
    return request_or_fail("input", device, {{"op", "text"}, {"text", text}});
  }
  // Both commands share the parsing and differ in the least number of keys. The op sent is the
  // command's own name, which lets the host tell them apart.
  if (command == "keyevent" || command == "keycombination") {
    bool longpress = false;
    std::vector<long> codes;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--longpress") {
        longpress = true;
      } else if (args[i] == "--doubletap") {
      } else if ((args[i] == "--delay" || args[i] == "-t") && i + 1 < args.size()) {
        // The option's value has to be skipped here, or it would be read as a key: the 500 of "-t
        // 500" is within key_code's limit of 1000.
        ++i;
      } else if (auto code = key_code(args[i])) {
        // The codes keep the order of the command line and go to the host together in one request.
        codes.push_back(*code);
      } else {
        return input_usage("Invalid arguments for command: " + command);
      }
    }
    // Options alone are not enough: "keyevent --longpress" has no code and gets the usage text, as
    // does a combination of a single key.
    if (codes.empty() || (command == "keycombination" && codes.size() < 2))
      return input_usage("Invalid arguments for command: " + command);
    return request_or_fail("input", device, {{"op", command}, {"codes", codes}, {"longpress", longpress}});
  }
  if (command == "tap") {
    // With a wrong argument count both values stay empty, so the test below covers the count and
    // unreadable numbers together.
    auto x = args.size() == 3 ? number(args[1]) : std::nullopt, y = args.size() == 3 ? number(args[2]) : std::nullopt;
    if (!x || !y) return input_usage("Invalid arguments for command: tap");
    return request_or_fail("input", device, {{"op", "tap"}, {"x", *x}, {"y", *y}});
  }
  if (command == "swipe" || command == "draganddrop") {
    // Words that are no numbers are left out here, and the count comparison below then notices the
    // gap.
    std::vector<double> values;
    for (std::size_t i = 1; i < args.size(); ++i)
      if (auto v = number(args[i])) values.push_back(*v);
    // "swipe 1 2 3 x" has five words but three values where four are needed, so it is refused.
    // Passing this test also guarantees that values[0] to values[3] exist for the request.
    if ((args.size() != 5 && args.size() != 6) || values.size() != args.size() - 1)
      return input_usage("Invalid arguments for command: " + command);
    // The optional fifth value is the duration in milliseconds. Without it 300 is used, and a
    // negative one becomes 0.
    const double duration = values.size() == 5 ? std::max(0.0, values[4]) : 300.0;
    // draganddrop goes to the host as a swipe too; the two commands differ here in name alone.
    const int status = request_or_fail("input", device,
                                       {{"op", "swipe"}, {"x1", values[0]}, {"y1", values[1]}, {"x2", values[2]},
                                        {"y2", values[3]}, {"durationMs", duration}});
    // The gesture takes its time, as the device's input command blocks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(std::min(duration, 60'000.0))));
    // The status dates from before the wait, which happens whether or not the request succeeded.
    // The wait is capped at one minute, although the host was given the full duration: 90000 ms
    // sleeps for 60 s.
    return status;
  }
  if (command == "motionevent") {
    auto x = args.size() == 4 ? number(args[2]) : std::nullopt, y = args.size() == 4 ? number(args[3]) : std::nullopt;
    // x and y are set only when there are exactly four words, so args[1] is known to exist by the
    // time it is compared.
    if (!x || !y || (args[1] != "DOWN" && args[1] != "UP" && args[1] != "MOVE" && args[1] != "CANCEL"))
      return input_usage("Invalid arguments for command: motionevent");
    // The host gets a touching or not touching flag instead of the action's name: DOWN and MOVE
    // send true, UP and CANCEL send false.
    return request_or_fail("input", device,
                           {{"op", "touch"}, {"x", *x}, {"y", *y}, {"down", args[1] == "DOWN" || args[1] == "MOVE"}});
  }
  // The trackball commands succeed without a request to the host.
  if (command == "press" || command == "roll") return 0;
  return input_usage("Unknown command: " + command);
}

// ---- am

int launch(const Device& device, const apps::AppBundle& app, const std::string& url, const std::string& intent) {
  // The launch comes first because the rest reports it: on failure there is no log record, no
  // notice to the host and no "Starting" line. The url may be empty, when am was given no data.
  auto pid = apps::launch_app(device.data(), device.avd.name, app, {.url = url});
  if (!pid.ok()) return fail("Error: " + pid.error().to_string());
  // The record carries the emulator's pid, not the app's, since it speaks for the system's
  // activity manager.
  apps::append_log(device.data(), {"system_server", device.record.pid, "android", "ActivityManager", "Info",
                                   "START u0 {" + intent + "} from uid 2000"});
  notify_host(device.avd.dir, {{"type", "launch"}, {"package", app.bundle_id}, {"pid", *pid}});
  write_out("Starting: Intent { " + intent + " }\n");
  return 0;
}

// The browser's launcher activity: it opens the browser page, as its tile does.
constexpr std::string_view kBrowserActivity = "com.google.android.apps.chrome.Main";

int launch_browser(const Device& device, const std::string& intent) {
  // Follows the same order as launch, but there is no bundle to start, so the browser page is
  // shown through the device's data directory instead.
  if (auto shown = apps::show_browser(device.data()); !shown.ok()) return fail("Error: " + shown.error().to_string());
  apps::append_log(device.data(), {"system_server", device.record.pid, "android", "ActivityManager", "Info",
                                   "START u0 {" + intent + "} from uid 2000"});
  // There is no app process of its own here, so unlike launch's notice this one has no pid.
  notify_host(device.avd.dir, {{"type", "launch"}, {"package", apps::kAndroidBrowserPackage}});
  write_out("Starting: Intent { " + intent + " }\n");
  return 0;
}

// Handles force-stop and kill first, then collects the options of start and picks what to launch
// from them. The Intent text built on the way serves the output, the log and the error messages.
int am(const Call& call, const Device& device) {
  const auto& args = call.args;
  if (args.empty()) return fail("usage: am [subcommand] [options]\n    start [options] INTENT\n    force-stop PACKAGE");
  // The package is taken from the last word, so options in between do no harm: "force-stop --user
  // 0 com.x" stops com.x.
  if ((args[0] == "force-stop" || args[0] == "kill") && args.size() >= 2) {
    apps::append_log(device.data(), {"system_server", device.record.pid, "android", "ActivityManager", "Info",
                                     "Force stopping " + args.back() + " user=0: from pid " + std::to_string(::getpid())});
    // The result of stopping is not looked at, so the host is still notified and the status is
    // still 0 when the app was not running.
    stop_app(device.data(), args.back());
    notify_host(device.avd.dir, {{"type", "forceStop"}, {"package", args.back()}});
    return 0;
  }
  if (args[0] != "start" && args[0] != "start-activity") return fail("Error: Unknown command: " + args[0]);
  std::string action, data, component, package;
  std::vector<std::string> categories;
  // Options whose one value is skipped. If "--display" were not listed, the 0 in "--display 0"
  // would reach the last branch of the loop and become the data URI.
  static const std::set<std::string> with_one = {"-t", "-f", "--user", "-R", "-P", "--start-profiler", "--display",
                                                 "--windowingMode", "--activityType"};
  // Extras take a key and a value, so two words are skipped. They affect neither the launch nor
  // the Intent text.
  static const std::set<std::string> with_two = {"-e", "--es", "--ez", "--ei", "--el", "--ef", "--eu", "--ecn",
                                                 "--eia", "--ela", "--efa", "--esa", "--esn"};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Guards the ++i of the value options. An option at the very end without its value falls
    // through to the "-" branch and is ignored.
    const bool more = i + 1 < args.size();
    if (a == "-a" && more) action = args[++i];
    else if (a == "-d" && more) data = args[++i];
    else if (a == "-c" && more) categories.push_back(args[++i]);
    else if (a == "-n" && more) component = args[++i];
    else if (a == "-p" && more) package = args[++i];
    else if (with_one.contains(a) && more) ++i;
    else if (with_two.contains(a) && i + 2 < args.size()) i += 2;
    else if (a.starts_with("-")) continue;
    else data = a;
  }
  // The parts come in a fixed order, whatever the order of the options: "-n p/.M -a X" gives
  // "act=X cmp=p/.M". A space is added only if something is already there.
  std::string intent;
  if (!action.empty()) intent += "act=" + action;
  if (!categories.empty()) intent += std::string(intent.empty() ? "" : " ") + "cat=[" + join(categories, 0, ",") + "]";
  if (!data.empty()) intent += std::string(intent.empty() ? "" : " ") + "dat=" + data;
  if (!package.empty()) intent += std::string(intent.empty() ? "" : " ") + "pkg=" + package;
  if (!component.empty()) intent += std::string(intent.empty() ? "" : " ") + "cmp=" + component;
  const auto slash = component.find('/');
  // The target is chosen by precedence: the component, then the package, then the URI. This branch
  // returns on each path, so a component that cannot be started does not fall back to the others.
  if (!component.empty()) {
    // "com.x/.Main" splits into "com.x" and ".Main"; without a slash the whole word is the package
    // and the activity is empty.
    const std::string pkg = slash == std::string::npos ? component : component.substr(0, slash);
    const std::string activity = slash == std::string::npos ? "" : component.substr(slash + 1);
    // The browser normally has no bundle, so the lookup below would not find it. The find_app test
    // lets a bundle installed under the same package be launched as an ordinary app.
    if (pkg == apps::kAndroidBrowserPackage && full_activity(pkg, activity) == kBrowserActivity && !find_app(device, pkg))
      return launch_browser(device, intent);
    auto app = find_app(device, pkg);
    // An app can be started by its launcher activity alone; another activity name gives the same
    // error as an unknown package.
    if (!app || full_activity(pkg, activity) != launcher_activity(*app))
      return fail("Error type 3\nError: Activity class {" + pkg + "/" + full_activity(pkg, activity) + "} does not exist.");
    // The data URI travels along as the app's launch URL, and is empty if none was given.
    return launch(device, *app, data, intent);
  }
  // Applies to a package without an action or with MAIN. With VIEW the URI branch below decides,
  // and there the package appears in the Intent text but has no say in what opens.
  if (!package.empty() && (action.empty() || action == "android.intent.action.MAIN")) {
    auto app = find_app(device, package);
    if (!app && package == apps::kAndroidBrowserPackage && data.empty()) return launch_browser(device, intent);
    if (!app) return fail("Error: Activity not started, unable to resolve Intent { " + intent + " flg=0x10000000 }");
    return launch(device, *app, data, intent);
  }
  if (!data.empty() && (action.empty() || action == "android.intent.action.VIEW")) {
    // There are three outcomes: an error, an empty value when nothing opens the URL, and the
    // opener, which is passed on to the host.
    auto opened = apps::open_url(device.data(), device.avd.name, data, apps::kAndroidBrowserPackage);
    if (!opened.ok()) return fail("Error: " + opened.error().to_string());
    if (!*opened) return fail("Error: Activity not started, unable to resolve Intent { " + intent + " flg=0x10000000 }");
    apps::append_log(device.data(), {"system_server", device.record.pid, "android", "ActivityManager", "Info",
                                     "START u0 {" + intent + "} from uid 2000"});
    notify_host(device.avd.dir, {{"type", "openUrl"}, {"url", data}, {"opener", **opened}});
    write_out("Starting: Intent { " + intent + " }\n");
    return 0;
  }
  // Reached when no branch applies, for example with nothing but categories, or with a URI and an
  // action other than VIEW.
  return fail("Error: Activity not started, unable to resolve Intent { " + intent + " flg=0x10000000 }");
}

// ---- cmd

// The system's packages that are no app bundle of their own (the browser is the system's own
// page, launched by its activity), beside its system apps' bundles.
const char* kSystemPackages[] = {"android", "com.android.systemui", "com.android.launcher3", "com.android.chrome"};

// `list packages [-3|-s]` of `cmd package` and `pm`: the system's packages, then the installed ones.
int list_packages(const std::vector<std::string>& a, const Device& device) {
  // The whole list is searched, because cmd passes "package list packages -3" and pm passes "list
  // packages -3", with the option at different positions.
  const bool third_party = std::find(a.begin(), a.end(), "-3") != a.end();
  const bool system = std::find(a.begin(), a.end(), "-s") != a.end();
  std::string out;
  // Each option switches off the other half of the list: -3 drops the system's packages, -s the
  // installed ones. Given together they leave the output empty.
  if (!third_party) {
    for (const char* p : kSystemPackages) out += std::string("package:") + p + "\n";
    for (const auto& app : apps::bundles_in(avd::system_apps_dir())) out += "package:" + app.bundle_id + "\n";
  }
  if (!system)
    for (const auto& app : apps::installed_apps(device.data())) out += "package:" + app.bundle_id + "\n";
  write_out(out);
  return 0;
}

int pm(const Call& call, const Device& device) {
  const auto& a = call.args;
  if (a.size() >= 2 && a[0] == "list" && a[1] == "packages") return list_packages(a, device);
  if (a.size() == 2 && a[0] == "clear") {
    // The app stops and loses its data.
    if (!find_app(device, a[1])) return fail("Failed", 1);
    // The app is stopped before its container is emptied, so that a process still running does not
    // write into it meanwhile.
    stop_app(device.data(), a[1]);
    if (auto cleared = apps::clear_data_container(device.data(), a[1]); !cleared.ok())
      return fail("Error: " + cleared.error().to_string(), 1);
    // The host receives the same notice as for am force-stop. It is not sent if clearing failed,
    // though the app has been stopped by then.
    notify_host(device.avd.dir, {{"type", "forceStop"}, {"package", a[1]}});
    write_out("Success\n");
    return 0;
  }
  return fail("usage: pm list packages [-3] [-s] | pm clear PACKAGE", 255);
}

// Dispatches on the service named by the first word. Each branch tests the length before it reads
// further words, so a service with too few arguments ends at the last line as not found.
int cmd(const Call& call, const Device& device) {
  const auto& a = call.args;
  if (a.empty()) return fail("cmd: No service specified; use -l to list all running services.");
  if (a[0] == "uimode" && a.size() >= 2 && a[1] == "night") {
    // The lock spans reading, changing and writing the state. Another holder's change made in
    // between would otherwise be overwritten by the older copy.
    apps::StateLock lock(device.data());
    auto state = apps::read_state(device.data());
    if (a.size() >= 3) {
      if (a[2] != "yes" && a[2] != "no" && a[2] != "auto") return fail("Error: mode must be 'yes', 'no', or 'auto'");
      // The state knows just dark and light, so "auto" is stored as light and answered with "Night
      // mode: no", while the host is told the word as it was given.
      state.appearance = a[2] == "yes" ? "dark" : "light";
      if (auto written = apps::write_state(device.data(), state); !written.ok()) return fail(written.error().to_string());
      notify_host(device.avd.dir, {{"type", "uimode"}, {"night", a[2]}});
    }
    // Serves the query and the change alike: after a change it reports the new appearance.
    write_out(std::string("Night mode: ") + (state.appearance == "dark" ? "yes" : "no") + "\n");
    return 0;
  }
  if (a[0] == "clipboard" && a.size() >= 2 && a[1] == "get") {
    // An empty clipboard prints a bare newline.
    write_out(apps::read_state(device.data()).pasteboard + "\n");
    return 0;
  }
  if (a[0] == "clipboard" && a.size() >= 2 && a[1] == "set") {
    // The words are rejoined with single spaces; "clipboard set" without text empties the
    // clipboard.
    const std::string text = join(a, 2);
    {
      // The inner block releases the lock before the host is notified, and a failed write returns
      // without a notice.
      apps::StateLock lock(device.data());
      auto state = apps::read_state(device.data());
      state.pasteboard = text;
      if (auto written = apps::write_state(device.data(), state); !written.ok()) return fail(written.error().to_string());
    }
    notify_host(device.avd.dir, {{"type", "clipboard"}, {"text", text}});
    return 0;
  }
  if (a[0] == "window" && a.size() >= 2) {
    // Collects the words without "-d" and its display: "user-rotation -d 0 lock 1" leaves {"lock",
    // "1"}, and the positions tested below rely on that.
    std::vector<std::string> rest;
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "-d" && i + 1 < a.size()) {
        ++i;
        continue;
      }
      rest.push_back(a[i]);
    }
    if (a[1] == "user-rotation") {
      if (rest.empty()) {
        // Without arguments it is a query: the host's rotation is printed in the form the command
        // accepts, such as "lock 1".
        auto display = request(device, {{"op", "display"}});
        if (!display.ok()) return fail("cmd: " + display.error().to_string());
        write_out("lock " + std::to_string((*display)["rotation"].get<int>()) + "\n");
        return 0;
      }
      // Sent as a log event, not as a rotation, with the original words including any "-d".
      if (rest[0] == "free") return request_or_fail("cmd", device, {{"op", "log"}, {"event", {{"type", "window"}, {"args", a}}}});
      // Too few or too many words, a verb other than lock and an unreadable number all end as an
      // empty value, so one message covers them.
      auto rotation = rest.size() == 2 && rest[0] == "lock" ? env::parse_unsigned_decimal(rest[1]) : std::nullopt;
      // Rotations count quarter turns, so 3 is the highest. display_text relies on odd values
      // meaning a sideways screen.
      if (!rotation || *rotation > 3) return fail("Error: user-rotation expects lock and a rotation of 0 to 3", 255);
      return request_or_fail("cmd", device, {{"op", "rotation"}, {"rotation", *rotation}});
    }
    if (a[1] == "set-ignore-orientation-request" || a[1] == "fixed-to-user-rotation" || a[1] == "get-ignore-orientation-request")
      return request_or_fail("cmd", device, {{"op", "log"}, {"event", {{"type", "window"}, {"args", a}}}});
    return fail("Unknown command: " + a[1], 255);
  }
  if (a[0] == "package" && a.size() >= 3 && a[1] == "list" && a[2] == "packages") return list_packages(a, device);
  return fail("cmd: Can't find service: " + a[0], 20);
}

// ---- dumpsys, wm

std::string display_text(const nlohmann::json& display) {
  // The defaults in this and the following lines apply to fields that the host's reply does not
  // have.
  const unsigned rotation = display.value("rotation", 0u);
  const unsigned width = display.value("width", 0u), height = display.value("height", 0u);
  // w and h are the size as currently turned, width and height the panel's natural one: 1080 by
  // 2400 at rotation 1 gives w 2400 and h 1080, and rotation 2 leaves them as they are.
  const unsigned w = rotation % 2 ? height : width, h = rotation % 2 ? width : height;
  const unsigned density = display.value("density", 160u);
  const double fps = display.value("refreshRate", 60.0);
  const long radius = std::lround(display.value("cornerRadius", 0.0));
  // Decides how much is printed. "override" gives everything; "none" leaves out the viewport, the
  // sizes and the current orientation; another value keeps the viewport and the orientation but
  // has no DisplayInfo lines.
  const std::string report = display.value("report", "override");
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", fps);
  const std::string size = std::to_string(w) + " x " + std::to_string(h);
  const std::string rect = "Rect(0, 0 - " + std::to_string(w) + ", " + std::to_string(h) + ")";
  std::ostringstream out;
  out << "DISPLAY MANAGER (dumpsys display)\n  mOnlyCode=false\n  mSafeMode=false\n  mPendingTraversal=false\n";
  if (report != "none") {
    out << "  mViewports=[DisplayViewport{type=INTERNAL, valid=true, isActive=true, displayId=0, uniqueId='local:4619827259835644672', "
           "physicalPort=0, orientation="
        << rotation << ", logicalFrame=" << rect << ", physicalFrame=" << rect << ", deviceWidth=" << w
        << ", deviceHeight=" << h << "}]\n";
  }
  out << "\nDisplay Devices: size=1\n  DisplayDeviceInfo{\"Built-in Screen\": uniqueId=\"local:4619827259835644672\", ";
  // This is the natural size, which does not change with the rotation.
  if (report == "override") out << width << " x " << height << ", ";
  out << "modeId 1, renderFrameRate " << rate << ", density " << density << ", roundedCorners RoundedCorners{[";
  const char* positions[] = {"TopLeft", "TopRight", "BottomRight", "BottomLeft"};
  for (int i = 0; i < 4; ++i) {
    out << (i ? ", " : "") << "RoundedCorner{position=" << positions[i] << ", radius=" << radius
        << ", center=Point(" << radius << ", " << radius << ")}";
  }
  out << "]}, installOrientation 0, type INTERNAL, state ON}\n\nLogical Displays: size=1\n  Display 0:\n"
         "    mDisplayId=0\n    mIsEnabled=true\n    mPrimaryDisplayDevice=Built-in Screen\n";
  if (report == "override") {
    // The real, largest, smallest and app sizes follow the rotation, while the mode keeps the
    // natural size: at rotation 1 a 1080 by 2400 panel reads "real 2400 x 1080" but "width=1080,
    // height=2400". The base and override entries share this one text.
    const std::string info = "\"Built-in Screen\", displayId 0, displayGroupId 0, FLAG_SECURE, "
                             "FLAG_SUPPORTS_PROTECTED_BUFFERS, FLAG_TRUSTED, real " + size + ", largest app " + size +
                             ", smallest app " + size + ", appVsyncOff 0, presDeadline 16666666, mode 1, defaultMode 1, "
                             "modes [{id=1, width=" + std::to_string(width) + ", height=" + std::to_string(height) +
                             ", fps=" + rate + "}], rotation " + std::to_string(rotation) +
                             ", state ON, committedState ON, type INTERNAL, app " + size + ", density " +
                             std::to_string(density) + " (" + std::to_string(density) + ".0 x " +
                             std::to_string(density) + ".0) dpi, layerStack 0";
    out << "    mBaseDisplayInfo=DisplayInfo{" << info << "}\n    mOverrideDisplayInfo=DisplayInfo{" << info << "}\n";
  }
  if (report != "none") out << "    mCurrentOrientation=" << rotation << "\n";
  return out.str();
}

int dumpsys(const Call& call, const Device& device) {
  if (call.args.empty()) {
    write_out("Currently running services:\n  activity\n  display\n  package\n  window\n");
    return 0;
  }
  if (call.args[0] == "display") {
    auto display = request(device, {{"op", "display"}});
    if (!display.ok()) return fail("dumpsys: " + display.error().to_string());
    write_out(display_text(*display));
    return 0;
  }
  // The explicit 0 makes an unknown service end with status 0, although a message is printed.
  return fail("Can't find service: " + call.args[0], 0);
}

int wm(const Call& call, const Device& device) {
  if (call.args.empty() || (call.args[0] != "size" && call.args[0] != "density"))
    return fail("Window manager (window) commands:\n  size [reset|WxH|WdpxHdp] [-d DISPLAY_ID]\n  density [reset|DENSITY] [-d DISPLAY_ID]");
  auto display = request(device, {{"op", "display"}});
  if (!display.ok()) return fail("wm: " + display.error().to_string());
  // Prints the host's width and height without swapping them, so the physical size stays the same
  // when the screen is turned.
  if (call.args[0] == "size") {
    write_out("Physical size: " + std::to_string((*display)["width"].get<unsigned>()) + "x" +
              std::to_string((*display)["height"].get<unsigned>()) + "\n");
  } else {
    write_out("Physical density: " + std::to_string((*display)["density"].get<unsigned>()) + "\n");
  }
  return 0;
}

// ---- getprop

std::map<std::string, std::string> properties(const Device& device) {
  const auto& a = device.avd;
  // Besides being the SDK property, the level selects below which property carries the AVD's name;
  // 34 is used when the image gives none.
  const unsigned api = a.number("image.androidVersion.api", 34);
  std::map<std::string, std::string> props = {
      {"ro.kernel.qemu", "1"},
      {"ro.boot.qemu", "1"},
      {"ro.hardware", "ranchu"},
      {"ro.build.version.sdk", std::to_string(api)},
      {"ro.build.version.release", a.value("image.androidVersion.release")},
      {"ro.product.model", a.value("hw.device.name")},
      {"ro.product.manufacturer", a.value("hw.device.manufacturer")},
      {"ro.product.cpu.abi", a.value("abi.type")},
      {"ro.serialno", device.serial},
      {"ro.sf.lcd_density", a.value("hw.lcd.density", "160")},
      {"persist.sys.timezone", "Etc/UTC"},
      {"init.svc.bootanim", device.record.stage == "booted" ? "stopped" : "running"},
  };
  // Older images name the AVD under the kernel's properties, newer ones under the boot's.
  props[api >= 31 ? "ro.boot.qemu.avd_name" : "ro.kernel.qemu.avd_name"] = a.name;
  // Before the stage is "booted" these two names do not exist, so getprop prints an empty line for
  // them and not a 0. Scripts that wait for the boot poll for the "1".
  if (device.record.stage == "booted") props["sys.boot_completed"] = props["dev.bootcomplete"] = "1";
  // Applied last, so these entries win over the values above. A null removes the property, a
  // string is used as it is, and other values are stored as their JSON text, so 31 becomes "31". A
  // "props" that is no object is ignored.
  const auto overrides = avd::read_faults(a.dir).value("props", nlohmann::json::object());
  if (overrides.is_object()) {
    for (const auto& [name, value] : overrides.items()) {
      if (value.is_null()) props.erase(name);
      else props[name] = value.is_string() ? value.get<std::string>() : kelmora::json::dump(value);
    }
  }
  return props;
}

int getprop(const Call& call, const Device& device) {
  const auto props = properties(device);
  if (call.args.empty()) {
    std::string out;
    // The map is sorted, so the properties are listed by name.
    for (const auto& [name, value] : props) out += "[" + name + "]: [" + value + "]\n";
    write_out(out);
    return 0;
  }
  auto found = props.find(call.args[0]);
  // An unknown name prints the second argument if there is one, else an empty line; the status is
  // 0 in each case.
  write_out((found != props.end() ? found->second : call.args.size() > 1 ? call.args[1] : "") + "\n");
  return 0;
}

// ---- uiautomator

int uiautomator(const Call& call, const Device& device) {
  const auto& a = call.args;
  if (a.empty() || a[0] != "dump")
    return fail("Usage: uiautomator <subcommand> [options]\n\nAvailable subcommands:\n\n"
                "dump: creates an XML dump of current UI hierarchy");
  // The last word without "--" replaces this default, so options may stand before or after the
  // path.
  std::string path = "/sdcard/window_dump.xml";
  for (std::size_t i = 1; i < a.size(); ++i)
    if (!a[i].starts_with("--")) path = a[i];
  // The path is mapped before the host is contacted, so one outside the device's storage gets its
  // own message.
  auto target = avd::device_storage_path(device.avd.dir, path);
  if (!target) return fail("ERROR: could not write to " + path);
  // This one connection serves the three queries that follow: the frontmost app, its tree and the
  // display.
  auto host = connect_host(device.avd.dir);
  if (!host.ok()) return fail("ERROR: null root node returned by UiTestAutomationBridge.");
  auto front = (*host)->accessibility(R"({"request":"frontmost","display":0})");
  // If the frontmost query fails or names no pid, the tree is requested with pid 0.
  const auto pid = front.ok() ? kelmora::json::parse_nlohmann(*front, false).value("pid", 0L) : 0L;
  auto tree = (*host)->accessibility(kelmora::json::dump(nlohmann::json{{"request", "tree"}, {"pid", pid}}));
  auto display = host_request(**host, {{"op", "display"}});
  const auto doc = tree.ok() ? kelmora::json::parse_nlohmann(*tree, false) : nlohmann::json();
  // Tested before the file is opened, since opening truncates it; a failed query thus leaves an
  // earlier dump intact.
  if (!display.ok() || !doc.is_object() || !doc.contains("root"))
    return fail("ERROR: null root node returned by UiTestAutomationBridge.");
  // Pixels per density-independent unit, with 160 dpi as 1: a density of 420 gives 2.625. Lower
  // densities are held at 1.
  const double scale = std::max(1.0, (*display)["density"].get<double>() / 160.0);
  std::error_code ec;
  // The error code is not checked here: if the directory cannot be made, the open fails, and the
  // stream test after the write reports it.
  fs::create_directories(target->parent_path(), ec);
  std::ofstream out(*target, std::ios::binary | std::ios::trunc);
  out << hierarchy_xml(doc["root"], scale, (*display)["rotation"].get<unsigned>());
  if (!out) return fail("ERROR: could not write to " + path);
  write_out("UI hierchary dumped to: " + path + "\n");
  return 0;
}

// ---- logcat

fs::path logcat_mark(const Device& device) { return device.data() / "logcat-cleared"; }

// Types without a letter of their own, an empty one included, come out as I.
char level_letter(const std::string& type) {
  if (type == "Debug") return 'D';
  if (type == "Error") return 'E';
  if (type == "Fault") return 'F';
  if (type == "Warning") return 'W';
  if (type == "Verbose") return 'V';
  return 'I';
}

// The system shell's records, which the device core writes alike for every kind of device.
constexpr const char* kSystemShellSubsystem = "com.apple.springboard";

// Turns one stored record into a logcat line. The tag is the activity manager for the system
// shell's records, the package for an app's own output, else the category, and as a last resort
// the program's file name.
std::string log_line(const Device& device, const nlohmann::ordered_json& record, const std::string& format) {
  const std::string stamp = record.value("timestamp", "");  // YYYY-MM-DD HH:MM:SS.ffffff+0000
  // Drops the year and the last digits of the fraction: "2024-03-05 10:20:30.123456+0000" becomes
  // "03-05 10:20:30.123". Shorter stamps are used as they are, since substr would throw if one
  // ended before position 5.
  const std::string time = stamp.size() >= 23 ? stamp.substr(5, 18) : stamp;
  long pid = record.value("processID", 0L);
  std::string tag = record.value("category", "");
  if (record.value("subsystem", "") == kSystemShellSubsystem) {
    // On Android the activity manager of system_server starts apps and opens URLs.
    tag = "ActivityManager";
    // The same pid that am writes into its records, so both appear as one system process.
    pid = device.record.pid;
  } else if (tag == "app") {
    tag = record.value("subsystem", tag);  // an app's own output: under its package
  }
  if (tag.empty()) tag = fs::path(record.value("processImagePath", "")).filename().string();
  const char level = level_letter(record.value("messageType", ""));
  const std::string message = record.value("eventMessage", "");
  char head[128];
  if (format == "brief") {
    std::snprintf(head, sizeof head, "%c/%s(%5ld): ", level, tag.c_str(), pid);
    return head + message + "\n";
  }
  if (format == "time") {
    std::snprintf(head, sizeof head, "%s %c/%s(%5ld): ", time.c_str(), level, tag.c_str(), pid);
    return head + message + "\n";
  }
  // threadtime is also the answer to format names not handled above. The process ID fills the
  // thread column as well.
  std::snprintf(head, sizeof head, "%s %5ld %5ld %c %-8s: ", time.c_str(), pid, pid, level, tag.c_str());
  return head + message + "\n";
}

// Prints the records once with -d or -t; otherwise it keeps polling the log and runs until the
// process is ended.
int logcat(const Call& call, const Device& device) {
  bool dump = false;
  std::string format = "threadtime";
  std::optional<std::size_t> tail;
  const auto& a = call.args;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == "-d") {
      dump = true;
    } else if (a[i] == "-c") {
      // The log itself is not deleted: the current time in nanoseconds is stored, and later runs
      // start reading from there. Options after -c are not looked at.
      std::ofstream(logcat_mark(device)) << std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
      return 0;
    } else if (a[i] == "-v" && i + 1 < a.size()) {
      format = a[++i];
    } else if ((a[i] == "-t" || a[i] == "-T") && i + 1 < a.size()) {
      // The index now stands on the number, so a[i - 1] in the next line is the option: -t ends
      // after the output, -T goes on following. An unreadable number sets no limit.
      if (auto n = env::parse_unsigned_decimal(a[++i])) tail = static_cast<std::size_t>(*n);
      if (a[i - 1] == "-t") dump = true;
    } else if ((a[i] == "-b" || a[i] == "-f" || a[i] == "-r" || a[i] == "-n" || a[i] == "-e") && i + 1 < a.size()) {
      // These options are accepted without effect; their value is skipped so that it is not read
      // as an option.
      ++i;
    }
  }
  // Without a readable mark the log is read from its start.
  std::int64_t since = 0;
  if (auto mark = env::parse_unsigned_decimal(avd::read_file(logcat_mark(device)))) since = static_cast<std::int64_t>(*mark);
  for (;;) {
    auto records = apps::read_log(device.data(), since);
    // With 50 records and -t 10 the output starts at index 40; with fewer records than asked for
    // it starts at 0.
    std::size_t from = tail && records.size() > *tail ? records.size() - *tail : 0;
    // The limit holds for the first batch alone. Left in place, it would drop new records whenever
    // a later poll brought more than that number.
    tail.reset();
    std::string out;
    for (std::size_t i = from; i < records.size(); ++i) {
      out += log_line(device, records[i], format);
      // Moves past the newest record so that the next read does not return it again. The maximum
      // keeps the position from going back when records are out of order: 5, 9, 7 leads to 10.
      since = std::max<std::int64_t>(since, records[i].value("machTimestamp", std::int64_t{0}) + 1);
    }
    write_out(out);
    if (dump) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// ---- screencap, cat

int screencap(const Call& call, const Device& device) {
  bool png = false;
  std::optional<std::string> file;
  for (std::size_t i = 0; i < call.args.size(); ++i) {
    if (call.args[i] == "-p") png = true;
    else if (call.args[i] == "-d" && i + 1 < call.args.size()) ++i;
    else if (!call.args[i].starts_with("-")) file = call.args[i];
  }
  // A file name ending in .png counts as -p.
  if (file && file->ends_with(".png")) png = true;
  if (!png) return fail("screencap: this image writes PNG only: use -p");
  // Without a file the image goes to standard output, so nothing else may be printed there on this
  // path.
  fs::path out = "/dev/stdout";
  if (file) {
    auto mapped = avd::device_storage_path(device.avd.dir, *file);
    if (!mapped) return fail("Error opening file: " + *file + " (Read-only file system)");
    std::error_code ec;
    fs::create_directories(mapped->parent_path(), ec);
    out = *mapped;
  }
  auto host = connect_host(device.avd.dir);
  if (!host.ok()) return fail("screencap: " + host.error().to_string());
  if (auto written = devicehost::write_frame_png(*(*host)->surface(), out); !written.ok())
    return fail("screencap: " + written.error().to_string());
  return 0;
}

int cat(const Call& call, const Device& device) {
  // Without a path, or with a lone "-", standard input is copied until it ends or a read fails.
  if (call.args.empty() || (call.args.size() == 1 && call.args[0] == "-")) {
    char buffer[65536];
    // The length is passed along, so binary data with zero bytes comes through whole.
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;) write_out({buffer, static_cast<std::size_t>(n)});
    return 0;
  }
  // One unreadable path sets the status to 1, but the paths after it are still printed.
  int status = 0;
  for (const auto& path : call.args) {
    if (path == "/dev/null") continue;
    auto mapped = avd::device_storage_path(device.avd.dir, path);
    std::error_code ec;
    // The overload with an error code reports failure as false instead of throwing. Directories
    // get the same message as paths that do not exist.
    if (!mapped || !fs::is_regular_file(*mapped, ec)) {
      write_err("cat: " + path + ": No such file or directory\n");
      status = 1;
      continue;
    }
    write_out(avd::read_file(*mapped));
  }
  return status;
}

}  // namespace

// An empty result tells the caller that the name is no device command. For a known one there is a
// status even when no device is found, so the two cases stay distinct.
std::optional<int> device_command(Call& call) {
  using Command = int (*)(const Call&, const Device&);
  static const std::map<std::string, Command> commands = {
      {"input", &input},   {"am", &am},           {"cmd", &cmd},         {"dumpsys", &dumpsys},
      {"wm", &wm},         {"getprop", &getprop}, {"uiautomator", &uiautomator}, {"logcat", &logcat},
      {"screencap", &screencap}, {"cat", &cat}, {"pm", &pm}};
  auto command = commands.find(call.tool);
  if (command == commands.end()) return std::nullopt;
  // An unset variable is turned into an error value in the next line, so the single test below
  // covers that case, an unreadable AVD and an emulator without a record.
  const auto dir = env::get("KELMORA_ANDROID_AVD_DIR");
  // The variable may share the namespace's name, because a name before "::" is looked up among
  // namespaces and types, not variables.
  auto avd = dir ? avd::read_avd_dir(*dir) : error::Result<avd::Avd>(error::Error("no device"));
  auto record = avd.ok() ? avd::read_emulator(avd->dir) : std::nullopt;
  if (!avd.ok() || !record) return fail(call.tool + ": not running on a simulated Android device");
  // Empties avd and record by moving from them, so the code after this line has to go through
  // device.
  Device device{call.serial, std::move(*avd), std::move(*record)};
  if (device.serial.empty()) device.serial = device.record.serial();
  return command->second(call, device);
}

}  // namespace kelmora::platform::tools::android

/*
 * Carries out app, URL, clipboard, log and screenshot requests on an Android emulator through adb.
 * The methods share one course: refuse unsuitable text where there is any, turn the device id into
 * an adb serial, run the command, then judge its output. Words that go through `adb shell` are
 * parsed again by the device's shell, so caller text is passed through `shell_quote` there. Some
 * device commands report failure in their output, which is why several methods search the text
 * even after a successful run.
 */
#include "android/apps.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "android/bridge.hpp"
#include "android/devices.hpp"
#include "android/sdk_tools.hpp"
#include "text/ascii.hpp"

namespace kelmora::android {

using error::AppError;

namespace {

// Looked for in the output of a clipboard command that otherwise succeeded.
constexpr std::string_view kNoShellCommand = "No shell command implementation";

AppError clipboard_unavailable() {
  return AppError::native("Android clipboard shell service is not implemented on this emulator image.");
}

error::AppResult<void> ignore_output(error::AppResult<std::string> output) {
  if (!output.ok()) return std::move(output).error();
  return {};
}

}  // namespace

// The threadtime format puts the priority as a single letter between spaces, so "1234 1250 W Tag:
// text" gives "warning". The tests run in order of severity, and a line with none of the three
// letters is "info".
std::string_view log_line_level(std::string_view line) {
  if (line.find(" E ") != std::string_view::npos) return "error";
  if (line.find(" W ") != std::string_view::npos) return "warning";
  if (line.find(" D ") != std::string_view::npos) return "debug";
  return "info";
}

std::vector<nlohmann::json> log_entries(std::string_view output) {
  std::vector<nlohmann::json> entries;
  for (std::string_view line : output_lines(output)) {
    // The line is not taken apart: time, process and pid stay blank, and the whole text goes into
    // "message".
    entries.push_back({{"timestamp", ""},
                       {"level", log_line_level(line)},
                       {"process", ""},
                       {"pid", nullptr},
                       {"subsystem", "android"},
                       {"category", "logcat"},
                       {"message", line}});
  }
  return entries;
}

std::vector<std::string> launch_words(std::string_view target) {
  const std::size_t slash = target.find('/');
  // A slash with text on both sides names a component: "com.demo/.Main" is started directly with
  // `-n`. A plain "com.demo" goes through the launcher intent, limited to that package.
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < target.size())
    return {"am", "start", "-n", shell_quote(target)};
  return {"am", "start", "-a", "android.intent.action.MAIN", "-c", "android.intent.category.LAUNCHER", "-p",
          shell_quote(target)};
}

// Strips every line break at the end, including any that belonged to the copied text: "a\n\r\n"
// gives "a". Breaks inside the text stay.
std::string clipboard_text_from_output(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  return std::string(output);
}

// Fails either on an id that holds no AVD name or when no serial can be resolved for it. The
// serial is looked up for each operation and not kept here.
error::AppResult<std::string> AndroidBridge::serial_of_id(const std::string& id) const {
  auto avd = avd_from_id(id);
  if (!avd.ok()) return std::move(avd).error();
  return resolve_serial(*avd);
}

error::AppResult<void> AndroidBridge::install_app(const std::string& id, const std::string& path) const {
  if (auto refused = refuse_tool_text(path, "App path")) return std::move(*refused);
  // The ending is compared byte by byte, so "App.APK" is refused too.
  if (!path.ends_with(".apk")) return AppError::bad_request("Android install expects an `.apk` path.");
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // With `-r` an app that is already installed is replaced and keeps its data.
  return ignore_output(run_adb({"-s", *serial, "install", "-r", path}));
}

error::AppResult<void> AndroidBridge::uninstall_app(const std::string& id, const std::string& package) const {
  if (auto refused = refuse_tool_text(package, "Bundle identifier")) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  return ignore_output(run_adb({"-s", *serial, "uninstall", package}));
}

error::AppResult<void> AndroidBridge::launch_package(const std::string& id, const std::string& target) const {
  if (auto refused = refuse_tool_text(target, "Bundle identifier")) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  std::vector<std::string> args{"-s", *serial, "shell"};
  for (std::string& word : launch_words(target)) args.push_back(std::move(word));
  auto launched = ignore_output(run_adb(args));
  // Only this one failure is reworded as not found; other errors go back unchanged.
  if (launched.ok() || launched.error().message().find("unable to resolve Intent") == std::string::npos) return launched;
  return AppError::not_found(fmt::format("{} is not installed on this emulator: install it with `kelmora install {} PATH.apk`. {}",
                                        target, id, launched.error().message()));
}

error::AppResult<void> AndroidBridge::stop_package(const std::string& id, const std::string& target) const {
  if (auto refused = refuse_tool_text(target, "Bundle identifier")) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // `am force-stop` takes a package, so a component is cut at its slash: "com.demo/.Main" gives
  // "com.demo". Without a slash `find` returns npos and the whole target is kept.
  const std::string package = target.substr(0, target.find('/'));
  return ignore_output(run_adb({"-s", *serial, "shell", "am", "force-stop", shell_quote(package)}));
}

error::AppResult<void> AndroidBridge::clear_package_data(const std::string& id, const std::string& target) const {
  if (auto refused = refuse_tool_text(target, "Bundle identifier")) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  const std::string package = target.substr(0, target.find('/'));
  auto output = run_adb({"-s", *serial, "shell", "pm", "clear", shell_quote(package)});
  if (!output.ok()) return std::move(output).error();
  // `pm clear` prints its outcome, so a run without this word is reported as an error together
  // with what was printed.
  if (output->find("Success") == std::string::npos)
    return AppError::native(fmt::format("Unable to clear the data of {}: {}", package, text::trim(*output)));
  return {};
}

error::AppResult<void> AndroidBridge::open_url(const std::string& id, const std::string& url) const {
  if (auto refused = refuse_tool_text(url)) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // Unquoted, a URL with "&" in its query would be split there by the device's shell.
  return ignore_output(
      run_adb({"-s", *serial, "shell", "am", "start", "-a", "android.intent.action.VIEW", "-d", shell_quote(url)}));
}

error::AppResult<std::string> AndroidBridge::pasteboard_text(const std::string& id) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  auto output = run_adb({"-s", *serial, "shell", "cmd clipboard get"});
  if (!output.ok()) return std::move(output).error();
  // An image without the clipboard service answers with this message instead of text, so it must
  // be caught before the output is returned as the clipboard's content.
  if (output->find(kNoShellCommand) != std::string::npos) return clipboard_unavailable();
  return clipboard_text_from_output(*output);
}

error::AppResult<void> AndroidBridge::set_pasteboard_text(const std::string& id, const std::string& text) const {
  if (auto refused = refuse_tool_text(text)) return std::move(*refused);
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // The command is one string for the device's shell; quoting keeps text with spaces or quotes a
  // single argument.
  auto output = run_adb({"-s", *serial, "shell", "cmd clipboard set " + shell_quote(text)});
  if (!output.ok()) return std::move(output).error();
  if (output->find(kNoShellCommand) != std::string::npos) return clipboard_unavailable();
  return {};
}

error::AppResult<std::vector<nlohmann::json>> AndroidBridge::logs(const std::string& id, std::uint64_t limit) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // `-d` makes logcat print what it has and exit instead of following the log, and `-t` limits
  // that to the newest lines. A limit of 0 is raised to 1.
  auto output = run_command_with_stdin(
      adb_path(), {"-s", *serial, "logcat", "-d", "-v", "threadtime", "-t", std::to_string(limit == 0 ? 1 : limit)},
      std::nullopt, options_.tool_deadline);
  if (!output.ok()) return std::move(output).error();
  // The raw output is turned into text in a step of its own, which can fail as well.
  auto text = command_output_text(std::move(*output));
  if (!text.ok()) return std::move(text).error();
  return log_entries(*text);
}

error::AppResult<std::string> AndroidBridge::screenshot_png(const std::string& id) const {
  auto serial = serial_of_id(id);
  if (!serial.ok()) return std::move(serial).error();
  // `exec-out` hands over the raw bytes, and they are returned without the text conversion that
  // `logs` makes, since a PNG is binary data.
  return run_command_with_stdin(adb_path(), {"-s", *serial, "exec-out", "screencap", "-p"}, std::nullopt,
                                options_.tool_deadline);
}

}  // namespace kelmora::android

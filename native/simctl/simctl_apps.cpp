// The app, pasteboard, URL, appearance and recent-log operations of the simulator tool.
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/simctl/simctl.hpp"
#include "platform/host_paths.hpp"
#include "text/ascii.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

//! The text after the last "." of the last path component; empty when there is none.
std::string path_extension(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".app" gives the empty text, while
  // "Demo.app/" gives "app" because the trailing separator is already gone. A name ending in a
  // dot, such as "Demo.", also ends up empty, through the substring below.
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

//! The last path component (trailing separators ignored); empty for an empty path.
std::string last_path_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above stops at one character, so the root survives as "/"; without this case the cut
  // after the last slash would turn it into an empty name.
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// Closes the chain runSimctl, checked, done used by the operations whose output nobody needs: the
// error moves through unchanged, and a successful result is dropped.
error::Result<void, NativeError> done(error::Result<process::ZRPProcessResult, NativeError> run) {
  if (!run.ok()) return std::move(run).error();
  return {};
}

//! Removes the extraction directory whatever the install gave.
struct RemoveTree {
  fs::path path;
  // A destructor must not throw, so the error code overload is used and a failed removal is
  // ignored. The object must not be copied, because each copy would delete the tree when it goes.
  ~RemoveTree() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The fallback stands in for a missing key only; a key that is present with a null value gives
// null.
json value_or(const json& object, const char* key, json fallback) {
  auto found = object.find(key);
  return found != object.end() ? *found : fallback;
}

}  // namespace

std::string recent_log_window_argument(double seconds) {
  double window = std::ceil(seconds);
  // Written as a negated comparison because every ordered comparison with NaN is false, so NaN
  // lands here too, together with zero and negative values.
  if (!(window >= 1)) window = 1;
  // The upper bound has to be applied before the cast below, since converting an infinite or too
  // large double to an integer is undefined. For example 0.2 gives "1s", 90.5 gives "91s" and 5000
  // gives "1800s".
  if (window > 1800) window = 1800;
  return std::to_string(static_cast<unsigned long>(window)) + "s";
}

Records recent_log_entries_from_output(std::string_view output, std::uint64_t limit) {
  std::deque<ordered_json> kept;
  std::size_t start = 0;
  // The bound is inclusive, so output ending in a line break gets one last pass over an empty
  // line, which is skipped. At the end of the text the start moves to size + 1, which ends the
  // loop; empty output takes exactly one pass.
  while (start <= output.size()) {
    // Either character ends a line, so a CR LF pair yields an extra empty line that the filter
    // below drops.
    std::size_t end = output.find_first_of("\n\r", start);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = text::trim(output.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() != '{') continue;
    json record = kelmora::json::parse_nlohmann(line, false);
    // The leading brace is only a cheap filter that spares parsing other lines; this check decides
    // whether the line counts as an entry.
    if (!record.is_object()) continue;
    // The ordered type keeps keys in the order they are assigned here, so moving these lines
    // changes the order in the written record.
    ordered_json entry;
    entry["timestamp"] = value_or(record, "timestamp", "");
    entry["level"] = value_or(record, "messageType", "Default");
    std::string process;
    // The type is checked first because reading a non-string value as a string throws. A path such
    // as "/usr/libexec/demo" is shortened to "demo"; a missing, non-string or empty one becomes
    // "unknown" below.
    if (auto path = record.find("processImagePath"); path != record.end() && path->is_string())
      process = last_path_component(path->get<std::string>());
    entry["process"] = process.empty() ? "unknown" : process;
    entry["pid"] = value_or(record, "processID", nullptr);
    entry["subsystem"] = value_or(record, "subsystem", "");
    entry["category"] = value_or(record, "category", "");
    // The format string is used only when the message key is absent; an empty or null message is
    // kept as it is.
    entry["message"] = record.contains("eventMessage") ? record["eventMessage"] : value_or(record, "formatString", "");
    kept.push_back(std::move(entry));
    // Dropping from the front right after each append keeps the newest entries and holds no more
    // than the limit between lines. With a limit of 2 and entries A, B, C, the third append makes
    // three, A goes, and B, C remain.
    if (limit != 0 && kept.size() > limit) kept.pop_front();
  }
  return Records(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

error::Result<void, NativeError> ZRPSimctl::installAppAtPath(const std::string& path, const std::string& udid) const {
  const std::string extension = text::ascii_lower(path_extension(path));
  if (extension == "ipa") return installIPAAtPath(path, udid);
  if (extension == "app") return installAppBundleAtPath(path, udid);
  return errorWithDescription("iOS simulator install expects an `.app` bundle or `.ipa` archive.", codes::kInstall);
}

error::Result<void, NativeError> ZRPSimctl::installIPAAtPath(const std::string& path, const std::string& udid) const {
  std::string templ = (fs::path(process::temporary_directory()) / "kelmora-ipa-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminator, which copying the string's characters does not bring along.
  std::vector<char> writable(templ.begin(), templ.end());
  writable.push_back('\0');
  if (::mkdtemp(writable.data()) == nullptr) {
    return errorWithDescription(std::string("Failed to create temporary IPA extraction directory: ") + std::strerror(errno),
                                codes::kInstall);
  }
  // Created only once the directory exists, so every return from here on removes it, including the
  // failures below.
  RemoveTree extraction{fs::path(writable.data())};
  auto run = process::ZRPProcessRunner::run(platform::host_path("/usr/bin/ditto").string(),
                                            {"-x", "-k", path, extraction.path.string()}, std::nullopt, kDittoTimeoutSec);
  if (!run.ok()) return std::move(run).error();
  if (run->terminationStatus() != 0) {
    const std::string& text = run->stderrString();
    return errorWithDescription(text.empty() ? "Unable to extract IPA archive." : text, codes::kInstall);
  }
  const fs::path payload = extraction.path / "Payload";
  std::error_code ec;
  if (!fs::is_directory(payload, ec))
    return errorWithDescription("IPA archive did not contain a Payload directory.", codes::kInstall);
  std::vector<std::string> candidates;
  // A failure to open or advance the listing sets ec, which ends the loop and is reported after
  // it. The entry test uses its own code so that one unreadable entry is merely skipped and does
  // not pass for a failed listing.
  for (fs::directory_iterator it(payload, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code kind;
    if (text::ascii_lower(path_extension(entry.filename().string())) == "app" && fs::is_directory(entry, kind))
      candidates.push_back(entry.string());
  }
  if (ec) return NativeError{"NSCocoaErrorDomain", 256, "The folder \"Payload\" couldn't be opened: " + ec.message()};
  if (candidates.empty())
    return errorWithDescription("IPA archive did not contain a Payload/*.app bundle.", codes::kInstall);
  // Directory order is unspecified, so sorting makes the choice repeatable when several bundles
  // are present: "App2.app" comes before "App10.app". Only the first is installed.
  std::sort(candidates.begin(), candidates.end(),
            [](const std::string& a, const std::string& b) { return localized_standard_compare(a, b) < 0; });
  // The install finishes before the extraction guard is destroyed, so the bundle is still on disk
  // while the tool reads it.
  return installAppBundleAtPath(candidates.front(), udid);
}

error::Result<void, NativeError> ZRPSimctl::installAppBundleAtPath(const std::string& path,
                                                                   const std::string& udid) const {
  return done(checked(runSimctl({"install", udid, path}), codes::kInstall, "Unable to install app in simulator."));
}

error::Result<void, NativeError> ZRPSimctl::uninstallBundleID(const std::string& bundle_id,
                                                              const std::string& udid) const {
  return done(
      checked(runSimctl({"uninstall", udid, bundle_id}), codes::kUninstall, "Unable to uninstall app from simulator."));
}

error::Result<std::string, NativeError> ZRPSimctl::pasteboardTextForSimulatorUDID(const std::string& udid) const {
  auto run = checked(runSimctl({"pbpaste", udid}), codes::kPasteboardRead, "Unable to read simulator pasteboard.");
  if (!run.ok()) return std::move(run).error();
  // Passed on without trimming, since surrounding whitespace can belong to the copied text.
  return run->stdoutString();
}

error::Result<void, NativeError> ZRPSimctl::setPasteboardText(const std::string& text, const std::string& udid) const {
  // Calls the runner directly because runSimctl has no way to pass standard input; the result then
  // goes through the same failure rule.
  auto run = process::ZRPProcessRunner::run(platform::host_path("/usr/bin/xcrun").string(), {"simctl", "pbcopy", udid},
                                            text);
  return done(checked(std::move(run), codes::kPasteboardWrite, "Unable to write simulator pasteboard."));
}

error::Result<void, NativeError> ZRPSimctl::openURL(const std::string& url, const std::string& udid) const {
  return done(checked(runSimctl({"openurl", udid, url}, kOpenURLTimeoutSec), codes::kOpenURL,
                      "Unable to open URL in simulator."));
}

error::Result<void, NativeError> ZRPSimctl::launchBundleID(const std::string& bundle_id, const std::string& udid,
                                                          bool terminate_running) const {
  std::vector<std::string> args{"launch", "--stdout=/dev/null", "--stderr=/dev/null"};
  // Options have to precede the simulator and the bundle; simctl hands anything after the bundle
  // identifier to the launched app as its arguments.
  if (terminate_running) args.emplace_back("--terminate-running-process");
  args.push_back(udid);
  args.push_back(bundle_id);
  return done(checked(runSimctl(args, kLaunchTimeoutSec), codes::kLaunch, "Unable to launch app in simulator."));
}

error::Result<void, NativeError> ZRPSimctl::clearAppData(const std::string& bundle_id, const std::string& udid) const {
  // An app that does not run has nothing to stop; whether the app exists is the container's answer.
  (void)runSimctl({"terminate", udid, bundle_id}, kLaunchTimeoutSec);
  auto container = checked(runSimctl({"get_app_container", udid, bundle_id, "data"}, kLaunchTimeoutSec),
                           codes::kClearAppData, "Unable to find the app's data container.");
  if (!container.ok()) return std::move(container).error();
  // The printed path ends in a line break, which would otherwise become part of the name and make
  // the directory check fail.
  const fs::path dir = std::string(text::trim(container->stdoutString()));
  constexpr const char* kMetadata = ".com.apple.mobile_container_manager.metadata.plist";
  std::error_code ec;
  // Only a directory that is itself a container (its metadata inside, no link on the way) is emptied.
  if (dir.empty() || !dir.is_absolute() || !fs::is_directory(fs::symlink_status(dir, ec)) ||
      !fs::is_regular_file(fs::symlink_status(dir / kMetadata, ec)))
    return errorWithDescription("Unable to find the app's data container.", codes::kClearAppData);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    // The check above demands this file, so deleting it would make the next clearing of the same
    // container be refused.
    if (entry.path().filename() == kMetadata) continue;
    fs::remove_all(entry.path(), ec);
    // Stops at the first failure, before a later successful removal could reset the code; what was
    // removed up to then stays removed.
    if (ec) break;
  }
  if (ec) return errorWithDescription("Unable to clear the app's data: " + ec.message(), codes::kClearAppData);
  return {};
}

error::Result<void, NativeError> ZRPSimctl::toggleAppearanceForSimulatorUDID(const std::string& udid) const {
  auto read = checked(runSimctl({"ui", udid, "appearance"}), codes::kAppearanceRead,
                      "Unable to read simulator appearance.");
  if (!read.ok()) return std::move(read).error();
  // Without the trim, "dark" followed by a line break would not match, and the toggle would set
  // dark again.
  const std::string current = text::ascii_lower(text::trim(read->stdoutString()));
  // Has to come before the choice below, which would otherwise treat this answer as "not dark" and
  // try to set dark.
  if (current == "unsupported") {
    return errorWithDescription("This simulator runtime does not support appearance switching.",
                                codes::kAppearanceUnsupported);
  }
  const char* next = current == "dark" ? "light" : "dark";
  return done(checked(runSimctl({"ui", udid, "appearance", next}), codes::kAppearanceSet,
                      "Unable to set simulator appearance."));
}

error::Result<Records, NativeError> ZRPSimctl::recentLogEntriesForSimulatorUDID(const std::string& udid, double seconds,
                                                                                std::uint64_t limit) const {
  auto run = checked(runSimctl({"spawn", udid, "log", "show", "--style", "ndjson", "--last",
                                recent_log_window_argument(seconds), "--info", "--debug"}),
                     codes::kRecentLogs, "Unable to read simulator logs.");
  if (!run.ok()) return std::move(run).error();
  // The limit is applied here, not by the tool, so the whole window is read first and then cut to
  // the newest entries.
  return recent_log_entries_from_output(run->stdoutData(), limit);
}

}  // namespace kelmora::native::simctl

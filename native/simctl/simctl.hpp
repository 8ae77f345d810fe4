#pragma once
// The native wrapper of the simulator tool (`xcrun simctl`): its invocation through the process
// runner, the simctl failure rule, and the simulator list (`xcrun simctl list --json`) read
// into one record per simulator with the keys of the service's simulator record, booted
// simulators first. Every failure is an error of the domain "KelMora.Simctl", or the runner's
// own error passed on unchanged.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "native/process/process_runner.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::native::simctl {

inline constexpr std::string_view kSimctlDomain = "KelMora.Simctl";
//! The limit on one listing: a hung tool is killed, never left running.
inline constexpr double kListTimeoutSec = 90;

//! The codes of "KelMora.Simctl" and the default message of each simctl-based operation.
namespace codes {
inline constexpr std::int64_t kList = 1, kListParse = 2, kUnknownSimulator = 3, kBoot = 4, kShutdown = 5,
                              kOpenURL = 6, kLaunch = 7, kAppearanceRead = 10, kRecentLogs = 10,
                              kAppearanceUnsupported = 11, kAppearanceSet = 12, kErase = 14, kInstall = 15,
                              kUninstall = 16, kPasteboardWrite = 17, kPasteboardRead = 18, kCreateName = 19,
                              kCreateType = 20, kCreate = 21, kCreateNoUDID = 22, kPairedWatchArguments = 23,
                              kPair = 24, kClearAppData = 25;
}  // namespace codes

using Records = std::vector<nlohmann::ordered_json>;

class ZRPSimctl {
 public:
  //! Runs "/usr/bin/xcrun" with "simctl" and `arguments` (no input); the runner's error passes
  //! on unchanged.
  static error::Result<process::ZRPProcessResult, NativeError> runSimctl(const std::vector<std::string>& arguments,
                                                                         double timeout_sec = 0,
                                                                         int timeout_signal = 15);
  //! An error of "KelMora.Simctl".
  static NativeError errorWithDescription(std::string description, std::int64_t code);
  //! The simctl failure rule: the runner's error unchanged; a non-zero status fails with `code`
  //! and the child's standard error (untrimmed), else `default_message`; status 0 passes the
  //! result on.
  static error::Result<process::ZRPProcessResult, NativeError> checked(
      error::Result<process::ZRPProcessResult, NativeError> run, std::int64_t code, std::string_view default_message);

  //! The top-level object of "simctl list --json". Code 1 with the tool's standard error (or
  //! "simctl list failed"); a reader error as the reader gives it; code 2 "Unable to parse
  //! simctl JSON output." for JSON that is not an object.
  //! The listing is killed at `timeout_sec`.
  static error::Result<nlohmann::json, NativeError> listJSONPayloadWithError(double timeout_sec = kListTimeoutSec);
  //! From now on a list read within `window` of the last successful one answers with that one
  //! (the command line's one command reads the list once). Zero, the default, reads it every time.
  static void reuseListWithin(std::chrono::milliseconds window);
  error::Result<Records, NativeError> listSimulatorsWithError(double timeout_sec = kListTimeoutSec) const;
  //! The first record whose "udid" equals `udid` exactly; code 3 "Unknown simulator <udid>".
  error::Result<nlohmann::ordered_json, NativeError> simulatorWithUDID(std::string_view udid) const;

  //! "simctl shutdown UDID", no limit. A simulator that is not booted counts as shut down;
  //! other failures are code 5 (standard error, else "Unable to shut down simulator.").
  error::Result<void, NativeError> shutdownSimulatorWithUDID(const std::string& udid) const;
  //! "simctl erase UDID", no limit; code 14 (standard error, else "Unable to erase simulator.").
  error::Result<void, NativeError> eraseSimulatorWithUDID(const std::string& udid) const;

  // Apps, pasteboard, URLs, appearance and recent logs (simctl_apps.cpp).
  //! By the path's lower-cased extension: "ipa" or "app"; else code 15.
  error::Result<void, NativeError> installAppAtPath(const std::string& path, const std::string& udid) const;
  //! Unpacks with ditto into a fresh private directory and installs the first Payload/*.app.
  error::Result<void, NativeError> installIPAAtPath(const std::string& path, const std::string& udid) const;
  //! "simctl install UDID PATH", no limit; code 15.
  error::Result<void, NativeError> installAppBundleAtPath(const std::string& path, const std::string& udid) const;
  //! "simctl uninstall UDID BUNDLE", no limit; code 16.
  error::Result<void, NativeError> uninstallBundleID(const std::string& bundle_id, const std::string& udid) const;
  //! "simctl pbpaste UDID", no limit; code 18. Output that is not UTF-8 gives the empty text.
  error::Result<std::string, NativeError> pasteboardTextForSimulatorUDID(const std::string& udid) const;
  //! "xcrun simctl pbcopy UDID" with the text's bytes on standard input, no limit; code 17.
  error::Result<void, NativeError> setPasteboardText(const std::string& text, const std::string& udid) const;
  //! "simctl openurl UDID URL", 90 s; code 6.
  error::Result<void, NativeError> openURL(const std::string& url, const std::string& udid) const;
  //! "simctl launch --stdout=/dev/null --stderr=/dev/null UDID BUNDLE", 120 s; code 7; with
  //! `terminate_running` also "--terminate-running-process" (a running instance is stopped first).
  error::Result<void, NativeError> launchBundleID(const std::string& bundle_id, const std::string& udid,
                                                  bool terminate_running = false) const;
  //! Stops the app when it runs ("simctl terminate UDID BUNDLE"; one that does not run is no
  //! failure), then removes what its data container ("simctl get_app_container UDID BUNDLE
  //! data") holds, the container's own metadata kept; a path that is no container (no metadata
  //! inside, or a link) is refused; code 25.
  error::Result<void, NativeError> clearAppData(const std::string& bundle_id, const std::string& udid) const;
  //! Reads "ui UDID appearance" (code 10; "unsupported" is code 11) and sets the other one
  //! (code 12): "dark" becomes "light", any other answer "dark".
  error::Result<void, NativeError> toggleAppearanceForSimulatorUDID(const std::string& udid) const;
  //! "simctl spawn UDID log show --style ndjson --last Ns --info --debug", no limit; code 10.
  //! The newest `limit` entries (0: all), oldest first.
  error::Result<Records, NativeError> recentLogEntriesForSimulatorUDID(const std::string& udid, double seconds,
                                                                       std::uint64_t limit) const;
  //! Boots through the private booter only (no `simctl boot`); a booter failure without an
  //! error is code 4 with the no-fallback message.
  error::Result<void, NativeError> bootSimulatorWithUDID(const std::string& udid) const;

  //! "simctl create NAME TYPE [RUNTIME]" (120 s): the new UDID. Codes 19, 20 (missing name or
  //! type), 21 (the tool failed), 22 (no UDID printed).
  error::Result<std::string, NativeError> createSingleSimulatorWithName(
      const std::string& name, const std::string& device_type, const std::optional<std::string>& runtime) const;
  //! The phone, then optionally a watch paired with it ("simctl pair WATCH PHONE", 120 s):
  //! {"udid"} or {"udid", "pairedWatchUDID"}. Codes 23 (watch half given), 24 (pairing
  //! failed); nothing created is removed again.
  error::Result<nlohmann::json, NativeError> createSimulatorWithName(
      const std::string& name, const std::string& device_type, const std::optional<std::string>& runtime,
      const std::optional<std::string>& watch_name, const std::optional<std::string>& watch_device_type,
      const std::optional<std::string>& watch_runtime) const;
  //! {"deviceTypes", "runtimes"} from the listing (see `simulator_creation_options_from_payload`).
  error::Result<nlohmann::json, NativeError> simulatorCreationOptionsWithError() const;
};

//! The openurl and launch limits.
inline constexpr double kOpenURLTimeoutSec = 90, kLaunchTimeoutSec = 120, kDittoTimeoutSec = 180;

//! The "--last" argument: the seconds rounded up, within 1..1800, as "<n>s" (NaN gives "1s").
std::string recent_log_window_argument(double seconds);
//! The entries of `log show --style ndjson` output: one per line that is a JSON object, the
//! newest `limit` kept (0: all), in output order.
Records recent_log_entries_from_output(std::string_view output, std::uint64_t limit);

//! The creation options of a listing: the usable runtimes and the device types they support.
nlohmann::json simulator_creation_options_from_payload(const nlohmann::json& payload);

//! The records of a parsed listing, sorted (the reading and ordering of the list).
Records simulator_records_from_payload(const nlohmann::json& root);
//! The listing's records from the tool's output text.
error::Result<Records, NativeError> simulator_records_from_list(std::string_view output);

//! The value itself when it is an array; an object's array member `key`; else an empty array.
nlohmann::json ZRPArrayPayload(const nlohmann::json& value, const char* key);

//! A runtime's display name from its "runtimes" entry and identifier.
std::string ZRPRuntimeDisplayName(const nlohmann::json& runtime, std::string_view identifier);

//! Foundation's localized standard order: case-insensitive, digit runs compared as numbers.
int localized_standard_compare(std::string_view a, std::string_view b);

//! A JSON value read as a truth value (numbers non-zero, texts by the platform's text rule);
//! none when it cannot be read as one.
std::optional<bool> truth_value(const nlohmann::json& value);

}  // namespace kelmora::native::simctl

#pragma once
// What every tool of the Android stand-in shares: the call being served, its record in the
// call log, the fault rules, and the way to the running emulator's device host.
//
// Call log: <Android user home>/kelmora/calls.ndjson, one JSON line per call:
//   {"tool", "argv": [arguments after the tool name], "stdin": text or null (read when standard
//    input is a pipe or a file), "env": {"ANDROID_HOME", "ANDROID_SDK_ROOT", "JAVA_HOME"}
//    (null when unset), "device": the serial a device command runs on (device commands only),
//    "pid", "timeMs"}
// Fault rules: <Android user home>/kelmora/rules.json, {"rules": [rule, …]} (or the bare
// array). The first rule that matches a call applies:
//   match   "tool" (any when absent), and at most one of "args" (the whole argument list),
//           "argsPrefix" (its first arguments), "argsContain" (a text some argument contains);
//           "serial" (device commands: the device's serial); "times": N (the rule applies to N
//           calls, counted in rules-state.json, by "id" or by position)
//   effect  "delayMs": N, "hang": true (never exits), then writes "stdout"/"stderr" (text) or
//           "stdoutBytes"/"stderrBytes" (arrays of byte values) and, when "status" is given,
//           exits with it; a rule without "status" then lets the call run.
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/devicehost/android_avd.hpp"

namespace kelmora::platform::tools::android {

namespace avd = devicehost::android;

struct Call {
  std::string tool;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
  std::string serial;  //!< device commands: KELMORA_ANDROID_SERIAL
};

//! Reads standard input to its end when it is a pipe or a regular file.
std::optional<std::string> read_piped_stdin();
//! Appends the call to the call log.
void log_call(const Call& call);
//! Applies the first matching fault rule: the exit status when the rule ends the call.
std::optional<int> apply_rules(const Call& call);

//! Writes bytes to standard output or error unbuffered (binary safe).
void write_out(std::string_view bytes);
void write_err(std::string_view bytes);
//! Writes `text` and a newline to standard error; returns `status`, the exit status of the call.
int fail(const std::string& text, int status = 1);

//! The device host of a running emulator.
error::Result<std::shared_ptr<coresim::DeviceHostClient>> connect_host(const std::filesystem::path& avd_dir);
//! One ANDROID request; the reply object, or the error.
error::Result<nlohmann::json> host_request(coresim::DeviceHostClient& host, const nlohmann::json& request);
//! Asks a running emulator's host to reload its data and logs `event` in its events.ndjson; a
//! stopped host is not an error.
void notify_host(const std::filesystem::path& avd_dir, const nlohmann::json& event);

// The tools: each returns the exit status.
int adb(Call& call);
int emulator(Call& call);
int avdmanager(Call& call);
int sdkmanager(Call& call);
//! The device shell's commands (input, am, cmd, dumpsys, wm, getprop, uiautomator, logcat,
//! screencap, cat); false when `call.tool` is none of them.
std::optional<int> device_command(Call& call);

//! The words quoted for the device shell: each in single quotes, a quote inside as '\''.
std::string shell_quote(std::string_view word);

}  // namespace kelmora::platform::tools::android

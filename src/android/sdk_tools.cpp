/*
 * Locates the Android SDK and its tools, runs them and turns their output into text or an error.
 * Paths are worked out from the environment on each call, so nothing is cached here. The text
 * runner passes through the stdin runner, which sets the SDK environment, hands the work to the
 * bounded process runner and checks the ways a run can fail in a fixed order. The small text
 * helpers quote, refuse, shorten and split what goes to a tool or comes back from it.
 */
#include "android/sdk_tools.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "env/settings.hpp"
#include "error/error.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "text/utf8.hpp"

namespace kelmora::android {

namespace fs = std::filesystem;
using error::AppError;

namespace {

// The JDK the SDK tools get when the service has no JAVA_HOME.
constexpr std::string_view kDefaultJavaHome = "/opt/homebrew/opt/openjdk";

// The whole trimmed standard error, for the exit-0 "No shell command implementation" answer.
std::string trimmed_lossy(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  return std::string(text::trim_unicode(text));
}

}  // namespace

bool path_exists(const fs::path& path) {
  // The overload with an error code does not throw for a path that cannot be examined; it yields
  // false.
  std::error_code ignored;
  return fs::exists(path, ignored);
}

fs::path home_dir() {
  if (auto home = env::get("HOME")) return fs::path(*home);
  if (auto profile = env::get("USERPROFILE")) return fs::path(*profile);
  auto drive = env::get("HOMEDRIVE"), path = env::get("HOMEPATH");
  if (drive && path) return fs::path(*drive) / *path;
  return fs::path("/");
}

fs::path sdk_root() {
  auto chosen = env::get("ANDROID_HOME");
  if (!chosen) chosen = env::get("ANDROID_SDK_ROOT");
  // The choice between the two variables is made before the path is checked. An ANDROID_HOME that
  // points nowhere therefore leads to the home default, even when ANDROID_SDK_ROOT is valid.
  if (chosen && !chosen->empty() && path_exists(*chosen)) return fs::path(*chosen);
  return home_dir() / "Library/Android/sdk";
}

fs::path adb_path() { return sdk_root() / "platform-tools/adb"; }

fs::path emulator_path() { return sdk_root() / "emulator/emulator"; }

fs::path android_cmdline_tool_path(std::string_view tool) {
  const fs::path root = sdk_root();
  const fs::path latest = root / "cmdline-tools/latest/bin" / tool;
  if (path_exists(latest)) return latest;
  std::optional<fs::path> greatest;
  std::error_code failed;
  // A missing directory gives an end iterator and sets the error code, so the loop is skipped and
  // the search goes on to the older layout. Advancing reports errors the same way instead of
  // throwing.
  for (fs::directory_iterator it(root / "cmdline-tools", failed), end; !failed && it != end; it.increment(failed)) {
    fs::path candidate = it->path() / "bin" / tool;
    // Paths compare as text, not as version numbers: a directory 9.0 ranks above 12.0. Directories
    // without the tool do not take part.
    if (path_exists(candidate) && (!greatest || *greatest < candidate)) greatest = std::move(candidate);
  }
  if (greatest) return *greatest;
  const fs::path old_tools = root / "tools/bin" / tool;
  if (path_exists(old_tools)) return old_tools;
  // Nothing was found, so the preferred path is returned and a later run names it in its error.
  return latest;
}

std::string command_name(const fs::path& tool) {
  std::string name = tool.filename().string();
  return text::is_valid_utf8(name) ? name : "Android command";
}

std::optional<std::string> command_stream_summary(std::string_view bytes) {
  const std::string text = text::utf8_lossy(bytes);
  const std::string_view trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  std::size_t at = 0, characters = 0;
  // Steps over whole characters, so the cut never splits a UTF-8 sequence. A text of 2001
  // characters becomes its first 2000 and the dots; one of exactly 2000 ends the loop at its end
  // and stays whole.
  while (at < trimmed.size() && characters < kStreamSummaryCharacters) {
    at += text::decode_utf8(trimmed, at).length;
    ++characters;
  }
  if (at >= trimmed.size()) return std::string(trimmed);
  return std::string(trimmed.substr(0, at)) + "...";
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word opened again: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::optional<AppError> refuse_tool_text(std::string_view text, std::string_view name) {
  // The NUL test applies even without a name; the dash test needs one.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return AppError::bad_request(fmt::format("nul byte found in provided data at position: {}", nul));
  if (!name.empty() && text.starts_with('-'))
    return AppError::bad_request(fmt::format("{} must not begin with \"-\": {}", name, text::utf8_lossy(text)));
  return std::nullopt;
}

error::AppResult<std::string> run_command_with_stdin(const fs::path& tool, const std::vector<std::string>& args,
                                                     const std::optional<std::string>& stdin_text,
                                                     std::chrono::milliseconds deadline) {
  struct stat metadata {};
  // Looking first gives a missing binary its own message, apart from other failures to start.
  if (::stat(tool.c_str(), &metadata) != 0)
    return AppError::native(fmt::format("Android SDK binary not found at {}.", tool.string()));

  const std::string root = sdk_root().string();
  process::RunOptions options;
  options.stdin_text = stdin_text;
  options.timeout = deadline;
  options.environment = {{"ANDROID_HOME", root},
                         {"ANDROID_SDK_ROOT", root},
                         {"JAVA_HOME", env::get("JAVA_HOME").value_or(platform::host_path(kDefaultJavaHome).string())}};
  auto ran = process::run_bounded(tool.string(), args, options);
  // The last entry of the error chain alone goes into the message.
  if (!ran.ok())
    return AppError::native(fmt::format("Unable to run {}: {}", tool.string(), ran.error().chain().back()));

  // Checked before the timeout and the exit status, so a failed write of the input is what gets
  // reported even if the tool also failed.
  if (ran->stdin_error != 0)
    return AppError::native(fmt::format("Unable to write stdin for {}: {}", tool.string(),
                                        error::system_error(ran->stdin_error).to_string()));
  const process::Output& output = ran->output;
  const std::string name = command_name(tool);
  // Tested before the exit status, so a killed tool is reported as timed out and not as failed. A
  // deadline of 1500 ms reads as 1.5s.
  if (ran->timed_out) {
    const auto err = command_stream_summary(output.stderr_text);
    return AppError::native(fmt::format("{} timed out after {}s{} (stdout {} bytes, stderr {} bytes)", name,
                                        std::chrono::duration<double>(deadline).count(), err ? ": " + *err : "",
                                        output.stdout_text.size(), output.stderr_text.size()));
  }
  if (!output.success()) {
    const auto err = command_stream_summary(output.stderr_text);
    const auto out = command_stream_summary(output.stdout_text);
    return AppError::native(fmt::format("{} failed: {}{}", name, err.value_or(""), out ? " " + *out : ""));
  }
  // Such an answer can come with exit status 0, so the error stream is searched even after
  // success.
  if (text::utf8_lossy(output.stderr_text).find("No shell command implementation") != std::string::npos)
    return AppError::native(trimmed_lossy(output.stderr_text));
  // The reference above points into the same result, so moving the bytes out has to be the last
  // use.
  return std::move(ran->output.stdout_text);
}

error::AppResult<std::string> command_output_text(std::string bytes) {
  if (auto invalid = text::utf8_error_description(bytes))
    return AppError::native(fmt::format("Command returned non-UTF8 output: {}", *invalid));
  return bytes;
}

error::AppResult<std::string> run_command_text(const fs::path& tool, const std::vector<std::string>& args,
                                               std::chrono::milliseconds deadline) {
  auto output = run_command_with_stdin(tool, args, std::nullopt, deadline);
  if (!output.ok()) return std::move(output).error();
  return command_output_text(std::move(*output));
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // The lines are views into the caller's text, which must outlive them. Empty lines inside are
  // kept: "a\r\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode(text)); }

}  // namespace kelmora::android

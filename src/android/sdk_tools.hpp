#pragma once
// The Android SDK on this machine: where it is, where its tools are, and the one runner through
// which every tool runs (no host shell, a fixed SDK environment, both streams captured, a
// deadline after which the tool is killed and reaped). Every failure is `Native` with a message
// that names the tool and sums up what it printed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace kelmora::android {

//! How long a tool may run before it is killed.
inline constexpr std::chrono::milliseconds kToolDeadline{30'000};

//! The most characters of one stream that a message shows.
inline constexpr std::size_t kStreamSummaryCharacters = 2000;

//! HOME; else USERPROFILE; else HOMEDRIVE joined with HOMEPATH when both are set; else "/". A
//! setting that is set counts even when empty.
std::filesystem::path home_dir();

//! ANDROID_HOME when set, else ANDROID_SDK_ROOT when set; the chosen value when something exists
//! there, else <home>/Library/Android/sdk. Read afresh on every call.
std::filesystem::path sdk_root();

//! Whether a filesystem entry exists at `path` (one that cannot be looked at counts as missing).
bool path_exists(const std::filesystem::path& path);

//! <sdk root>/platform-tools/adb.
std::filesystem::path adb_path();
//! <sdk root>/emulator/emulator.
std::filesystem::path emulator_path();

//! `tool` ("avdmanager", "sdkmanager") under cmdline-tools/latest/bin, else under the greatest
//! (byte order) cmdline-tools/<version>/bin that has it, else tools/bin, else the first of these
//! although it does not exist.
std::filesystem::path android_cmdline_tool_path(std::string_view tool);

//! The tool's name in messages: the last component of its path, or "Android command" when that
//! is not UTF-8.
std::string command_name(const std::filesystem::path& tool);

//! Captured bytes as shown in messages: decoded with replacement, trimmed, none when empty,
//! else at most 2000 characters followed by "..." when cut.
std::optional<std::string> command_stream_summary(std::string_view bytes);

//! `text` as one word of a device shell command line: in single quotes, each single quote
//! inside written as '\''.
std::string shell_quote(std::string_view text);

//! Caller text bound for a tool's argument list: `BadRequest` "nul byte found in provided data
//! at position: N" (N the byte offset of the first NUL) when it holds a NUL byte, which would cut
//! the argument; with a `name`, also "{name} must not begin with \"-\": {text}" when the tool
//! would read it as an option. None when the text may go.
std::optional<error::AppError> refuse_tool_text(std::string_view text, std::string_view name = {});

//! Runs `tool` with `args` (no shell) and, when given, `stdin_text` on its standard input (else
//! an empty input). ANDROID_HOME and ANDROID_SDK_ROOT are the SDK root, JAVA_HOME the service's
//! or the default JDK's. Returns the standard output bytes. A tool past `deadline` is killed.
error::AppResult<std::string> run_command_with_stdin(const std::filesystem::path& tool,
                                                     const std::vector<std::string>& args,
                                                     const std::optional<std::string>& stdin_text,
                                                     std::chrono::milliseconds deadline = kToolDeadline);

//! `run_command_with_stdin` without input; the output as strict UTF-8 text, untrimmed
//! ("Command returned non-UTF8 output: {}" otherwise).
error::AppResult<std::string> run_command_text(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                               std::chrono::milliseconds deadline = kToolDeadline);

//! `bytes` as text: `Native` "Command returned non-UTF8 output: {}" when not valid UTF-8.
error::AppResult<std::string> command_output_text(std::string bytes);

//! Splits tool output into lines at "\n", dropping a "\r" that ends one; a final line feed
//! makes no empty last line.
std::vector<std::string_view> output_lines(std::string_view text);

//! `text` without leading and trailing Unicode white space.
std::string trimmed(std::string_view text);

}  // namespace kelmora::android

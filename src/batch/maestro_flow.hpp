#pragma once
// Flow files of the Maestro format: reading a flow into its command list (an optional header
// document with the app id, then the commands), the artifacts directory of a run, element
// selectors as the service's selector JSON, and each command as the one thing the runner does
// for it: a step posted to the device's action route, a screenshot to save, or a pause.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch/flow_yaml.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"

namespace kelmora::batch {

struct MaestroFlow {
  std::optional<std::string> app_id;        //!< from the header document, when there is one
  std::vector<YamlValue> commands;
  std::vector<YamlValue> on_flow_start;     //!< the header's `onFlowStart`: run before the commands
  std::vector<YamlValue> on_flow_complete;  //!< the header's `onFlowComplete`: run after them, always
};

//! Reads and parses the flow file: "read Maestro flow {}" / "parse Maestro flow {}" over the
//! cause, "Maestro flow is empty.", "Maestro flow must be a command list or contain `commands`.".
//! Only a regular file (or a link to one) of at most `kMaxFlowFileBytes` is read; anything else
//! (a FIFO, a device, a directory) is refused by what it is, without waiting on it.
//! Every `${NAME}` in a command's arguments (and in the header's app id) becomes the value of
//! NAME in the header's `env`; a placeholder it cannot fill refuses the flow, naming the step.
error::Result<MaestroFlow> read_maestro_flow(const std::filesystem::path& path);

//! The same from the file's text; `path_text` names the flow in the messages.
error::Result<MaestroFlow> maestro_flow_from_text(std::string_view text, std::string_view path_text);

//! The given directory, else "kelmora-artifacts/<flow file stem>" ("maestro-flow" when the
//! stem is missing or not UTF-8), relative to the working directory.
std::filesystem::path maestro_artifacts_dir(const std::filesystem::path& flow,
                                            const std::optional<std::filesystem::path>& artifacts_dir);

//! Creates the directory and its missing parents (mode 0777 before the umask); the error is the
//! operating system's message alone.
error::Status create_maestro_artifacts_dir(const std::filesystem::path& dir);

//! The name a command is reported under: the string itself, the first key of a mapping, or
//! "unknown".
std::string maestro_command_name(const YamlValue& command);

//! A bare string: {"text", "regex": true}; a mapping: all eleven selector keys.
error::AppResult<nlohmann::json> maestro_selector(const YamlValue& value);

//! Post `step` to the device's action route `times` times, `pause_ms` apart; `detail` is the
//! command's result when it succeeds.
struct MaestroServiceStep {
  nlohmann::json step;
  nlohmann::json detail;
  std::uint64_t times = 1;
  std::uint64_t pause_ms = 0;
};

//! Save the device's screenshot as `file_name` inside the artifacts directory (a relative path
//! without ".." components, ending in ".png").
struct MaestroScreenshot {
  std::filesystem::path file_name;
};

//! Pause the calling thread, nothing sent.
struct MaestroPause {
  std::uint64_t ms = 0;
};

using MaestroCommandPlan = std::variant<MaestroServiceStep, MaestroScreenshot, MaestroPause>;

//! What one command does, or the message it fails with (form errors, unsupported commands,
//! missing arguments, selector and key errors, and argument keys it does not understand or cannot
//! honour, named). `app_id` is the header's, for a `launchApp` that names none.
error::AppResult<MaestroCommandPlan> plan_maestro_command(const YamlValue& command,
                                                          const std::optional<std::string>& app_id = std::nullopt);

struct MaestroPlannedCommand {
  std::string name;  //!< as `maestro_command_name` gives it
  MaestroCommandPlan action;
  bool optional = false;  //!< `optional: true`: a failure is reported but does not fail the flow
};

struct MaestroFlowPlan {
  std::vector<MaestroPlannedCommand> on_flow_start, commands, on_flow_complete;
};

//! Every command of the flow planned before any runs; the first that cannot be is the error,
//! "Maestro flow step N (index N-1, `name`): …" (with `onFlowStart` or `onFlowComplete` before
//! "step" for a command of those lists).
error::Result<MaestroFlowPlan> plan_maestro_flow(const MaestroFlow& flow);

//! The most Backspace presses one `eraseText` may send: the service's key-sequence limit.
inline constexpr std::uint64_t kMaxEraseCharacters = 512;

//! The largest flow file read.
inline constexpr std::uint64_t kMaxFlowFileBytes = 4u << 20;
//! The longest `tapOn` `delay` and `swipe` `duration`, as the service bounds its pauses.
inline constexpr std::uint64_t kMaxFlowPauseMs = 120'000;
//! The most times one `tapOn` may repeat.
inline constexpr std::uint64_t kMaxTapRepeat = 1'000;

}  // namespace kelmora::batch

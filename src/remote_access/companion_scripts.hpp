#pragma once
// The remote companion's node scripts: where they are taken from and how `provider` starts
// the host-provider script.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::remote_access {

inline constexpr std::string_view kBridgeScript = "scripts/orvane-provider-bridge.mjs";
inline constexpr std::string_view kHostProviderScript = "scripts/orvane-host-provider.mjs";

//! The setting that lets a project's or the working directory's copy of a script be used.
inline constexpr std::string_view kProjectScriptsSetting = "KELMORA_PROJECT_COMPANION_SCRIPTS";

//! Where `relative` is looked for, in order: the installed copy at the (resolved) executable's
//! grandparent; with `KELMORA_PROJECT_COMPANION_SCRIPTS` on, the project root's and the working
//! directory's copies before it.
std::vector<std::filesystem::path> companion_script_candidates(std::string_view relative);

//! The first candidate that is a regular file (links followed), announced on standard error
//! as "Using companion script {path}"; else "Unable to find {relative}.".
error::Result<std::filesystem::path> find_companion_script(std::string_view relative);

//! `flag` and `value`.
void push_arg(std::vector<std::string>& list, std::string_view flag, std::string value);
//! `flag` and the path (invalid UTF-8 replaced) when there is one.
void push_optional_path_arg(std::vector<std::string>& list, std::string_view flag,
                            const std::optional<std::filesystem::path>& path);

//! Where the host token reaches the host-provider script: its environment, which other users
//! cannot read, never its command line.
inline constexpr std::string_view kHostTokenSetting = "KELMORA_HOST_TOKEN";

//! The host-provider script's arguments for one subcommand (the host token left out).
std::vector<std::string> provider_script_args(const cli::ProviderCommand& command);

//! The host token the script gets in `KELMORA_HOST_TOKEN`: for `connect` the one given, else
//! the caller's own `KELMORA_HOST_TOKEN` when not empty; for `run` the one given when not blank.
std::optional<std::string> provider_host_token(const cli::ProviderCommand& command);

//! Runs the host-provider script with `node` in the foreground and judges its exit status;
//! `connect` without a host token fails before anything runs.
error::Status run_provider_command(const cli::ProviderCommand& command);

}  // namespace kelmora::remote_access

/*
 * Finds a script that ships beside the program and runs it with node for the provider commands.
 * run_provider_command ties the steps together: it settles the host token, locates the script,
 * turns the parsed command into script arguments and waits for the child's exit status. The token
 * travels in the child's environment and is not among the arguments. Each step that fails returns
 * an error at once, so node starts only when everything before it has succeeded.
 */
#include "remote_access/companion_scripts.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "cli/value_sets.hpp"
#include "env/settings.hpp"
#include "paths/executable.hpp"
#include "paths/search_path.hpp"
#include "process/foreground.hpp"
#include "service/state_paths.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::remote_access {
namespace {

// Absent, empty and white-space-only text all count as not given.
bool blank(const std::optional<std::string>& text) { return !text || text::trim(*text).empty(); }

}  // namespace

// The order is the search order, as find_companion_script takes the first match. The project root
// and the current directory are candidates only while the setting is on; otherwise just the
// installation's own directory is searched.
std::vector<std::filesystem::path> companion_script_candidates(std::string_view relative) {
  std::vector<std::filesystem::path> candidates;
  if (env::flag(kProjectScriptsSetting)) {
    if (auto root = service::project_root(); root.ok()) candidates.push_back(*root / relative);
    // A current directory that cannot be read, for instance because it was deleted, is left out
    // instead of throwing.
    std::error_code ec;
    if (auto cwd = std::filesystem::current_path(ec); !ec) candidates.push_back(cwd / relative);
  }
  if (auto exe = paths::running_executable(); exe.ok()) {
    const auto bin = exe->parent_path();
    // The script is looked for one level above the executable's directory:
    // /opt/kelmora/bin/kelmora leads to /opt/kelmora. An executable directly in the root directory
    // is skipped, since the root is its own parent.
    if (bin.has_parent_path() && bin != bin.parent_path()) candidates.push_back(bin.parent_path() / relative);
  }
  return candidates;
}

error::Result<std::filesystem::path> find_companion_script(std::string_view relative) {
  for (const auto& candidate : companion_script_candidates(relative)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      // The notice goes to standard error, which keeps it out of output that a caller captures
      // from standard output.
      std::fprintf(stderr, "Using companion script %s\n", candidate.c_str());
      return candidate;
    }
  }
  return error::Error(fmt::format("Unable to find {}.", relative));
}

void push_arg(std::vector<std::string>& list, std::string_view flag, std::string value) {
  list.emplace_back(flag);
  list.push_back(std::move(value));
}

void push_optional_path_arg(std::vector<std::string>& list, std::string_view flag,
                            const std::optional<std::filesystem::path>& path) {
  if (path) push_arg(list, flag, text::utf8_lossy(path->native()));
}

// The first argument is the subcommand and flags follow as separate flag and value entries, so
// values with blanks need no quoting.
std::vector<std::string> provider_script_args(const cli::ProviderCommand& command) {
  std::vector<std::string> args;
  if (const auto* connect = std::get_if<cli::provider_commands::Connect>(&command)) {
    args.emplace_back("connect");
    push_arg(args, "--orvane-url", connect->orvane_url);
    push_arg(args, "--host-id", connect->host_id);
    push_optional_path_arg(args, "--config", connect->config);
    push_optional_path_arg(args, "--work-root", connect->work_root);
  } else if (const auto* run = std::get_if<cli::provider_commands::Run>(&command)) {
    args.emplace_back("run");
    push_optional_path_arg(args, "--config", run->config);
    // A blank URL or host id is left out entirely, so the script sees no flag instead of an empty
    // value.
    if (!blank(run->orvane_url)) push_arg(args, "--orvane-url", *run->orvane_url);
    if (!blank(run->host_id)) push_arg(args, "--host-id", *run->host_id);
    push_optional_path_arg(args, "--work-root", run->work_root);
    push_arg(args, "--max-capacity", std::to_string(run->max_capacity));
    push_arg(args, "--simulator-template", run->simulator_template);
    push_arg(args, "--local-url", fmt::format("http://127.0.0.1:{}", run->port));
    push_arg(args, "--video-codec", std::string(name(run->video_codec)));
    push_arg(args, "--stream-quality", std::string(name(run->stream_quality)));
  } else {
    // Status is the one alternative expected here; std::get throws for any other, so a new command
    // needs its own branch above.
    const auto& status = std::get<cli::provider_commands::Status>(command);
    args.emplace_back("status");
    push_optional_path_arg(args, "--config", status.config);
  }
  return args;
}

std::optional<std::string> provider_host_token(const cli::ProviderCommand& command) {
  if (const auto* connect = std::get_if<cli::provider_commands::Connect>(&command)) {
    // For connect, the command's own token comes before the environment setting, and an empty
    // setting counts as unset. For run, only a token in the command that is not blank is returned.
    if (connect->host_token) return connect->host_token;
    if (auto inherited = env::get(kHostTokenSetting); inherited && !inherited->empty()) return inherited;
    return std::nullopt;
  }
  if (const auto* run = std::get_if<cli::provider_commands::Run>(&command); run && !blank(run->host_token))
    return run->host_token;
  return std::nullopt;
}

error::Status run_provider_command(const cli::ProviderCommand& command) {
  auto token = provider_host_token(command);
  // Only connect insists on a token, and it is checked before the script search, so that a missing
  // token is reported first. Run and status go on without one.
  if (!token && std::holds_alternative<cli::provider_commands::Connect>(command))
    return error::Error(fmt::format("provider connect needs a host token: pass --host-token or set {}", kHostTokenSetting));
  auto script = find_companion_script(kHostProviderScript);
  if (!script) return std::move(script).error();
  auto executable = service::current_kelmora_executable_path();
  if (!executable) return std::move(executable).error().context("resolve kelmora executable");
  // node takes the script path as its first argument and hands the rest to the script, so the path
  // has to lead the list.
  std::vector<std::string> args{script->string()};
  for (auto& arg : provider_script_args(command)) args.push_back(std::move(arg));
  process::ForegroundOptions options;
  options.environment = {{"KELMORA_BINARY", executable->string()}};
  // Set only when a token was found, so that no empty value is passed.
  if (token) options.environment.emplace_back(std::string(kHostTokenSetting), *token);
  auto node = paths::find_on_search_path("node");
  if (!node) return error::system_error(ENOENT).context("run Orvane provider command");
  auto status = process::run_foreground(*node, args, options);
  if (!status) return std::move(status).error().context("run Orvane provider command");
  // A child that ran but ended with a non-zero status is also an error here, apart from the
  // failure to run it above.
  if (*status != 0)
    return error::Error(
        fmt::format("Orvane provider command exited with status {}", process::exit_status_text(*status)));
  return {};
}

}  // namespace kelmora::remote_access

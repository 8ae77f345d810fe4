// The program entry: logging first, then the command tree and the dispatch of its command.
#include <signal.h>

#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/command_tree.hpp"
#include "cli/default_invocation.hpp"
#include "commands/accessibility_commands.hpp"
#include "commands/camera_command.hpp"
#include "commands/device_action_commands.hpp"
#include "commands/diagnostic_commands.hpp"
#include "commands/flow_commands.hpp"
#include "commands/gesture_commands.hpp"
#include "commands/in_process_native.hpp"
#include "commands/key_commands.hpp"
#include "commands/pasteboard_command.hpp"
#include "commands/remote_access_commands.hpp"
#include "commands/service_url.hpp"
#include "commands/service_command.hpp"
#include "commands/simulator_commands.hpp"
#include "commands/touch_commands.hpp"
#include "logging/logging.hpp"
#include "main/default_road.hpp"
#include "main/service_run.hpp"
#include "service/state_paths.hpp"

namespace kelmora::main {
namespace {

// Finds the handler by trying the command's variant against each arm in turn. The single-command
// arms use get_if; the group runners return an empty optional when the command is not theirs,
// which lets the search go on, and a filled one ends it with that group's status.
error::Status dispatch(const cli::Cli& cli) {
  if (const auto* service = std::get_if<cli::commands::Service>(&cli.command)) {
    // `Run` has to be picked out before the general service handler, which would otherwise receive
    // it.
    if (const auto* run = std::get_if<cli::service_commands::Run>(&service->command)) return run_service(*run);
    return commands::run_service_command(service->command);
  }
  if (const auto* batch = std::get_if<cli::commands::Batch>(&cli.command)) return commands::run_batch_command(cli, *batch);
  if (const auto* maestro = std::get_if<cli::commands::Maestro>(&cli.command))
    if (const auto* test = std::get_if<cli::maestro_commands::Test>(&maestro->command)) return commands::run_maestro_test_command(cli, *test);
  if (auto remote = commands::run_remote_access_command(cli)) return std::move(*remote);
  if (auto simulator = commands::run_simulator_command(cli)) return std::move(*simulator);
  if (const auto* describe = std::get_if<cli::commands::DescribeUi>(&cli.command)) return commands::run_describe_command(cli, *describe);
  if (const auto* wait = std::get_if<cli::commands::WaitFor>(&cli.command)) return commands::run_wait_for_command(cli, *wait);
  if (const auto* assertion = std::get_if<cli::commands::Assert>(&cli.command)) return commands::run_assert_command(cli, *assertion);
  if (const auto* pasteboard = std::get_if<cli::commands::Pasteboard>(&cli.command)) return commands::run_pasteboard_command(cli, *pasteboard);
  if (const auto* camera = std::get_if<cli::commands::Camera>(&cli.command)) return commands::run_camera_command(cli, *camera);
  if (auto diagnostic = commands::run_diagnostic_command(cli)) return std::move(*diagnostic);
  if (auto key = commands::run_key_command(cli)) return std::move(*key);
  if (auto action = commands::run_device_action_command(cli)) return std::move(*action);
  if (auto touch = commands::run_touch_command(cli)) return std::move(*touch);
  if (auto gesture = commands::run_gesture_command(cli)) return std::move(*gesture);
  // Every command of the tree has an arm above; this answers one added without it.
  return error::Error("`" + cli::command_words(cli.command) + "` has no handler");
}

int run(std::vector<std::string> args) {
  // A filled `road` means the default launch and an empty one the command tree. No arguments at
  // all give default options; a first word that is not a command is offered to
  // parse_default_invocation, and if that returns nothing the arguments go on to the tree parser.
  std::optional<cli::DefaultServiceLaunchOptions> road;
  if (args.empty()) road.emplace();
  else if (!cli::is_command_word(args.front())) road = cli::parse_default_invocation(args);
  if (road) return run_default_road(*road, commands::explicit_service_url(road->server_url));

  auto parsed = cli::parse_command_tree(args);
  // The parser hands back its text for both streams and an exit status, so the writing is done
  // here and that status is returned unchanged.
  if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  // Declared outside the try block so that the normal path and the out-of-memory path share the
  // reporting below: 0 on success, otherwise the report on standard error and 1.
  error::Status result;
  try {
    result = commands::explain_in_process_failure(dispatch(std::get<cli::Cli>(parsed)));
  } catch (const std::bad_alloc&) {
    // A request too large for this machine (e.g. billions of gesture frames) ends as an error.
    result = error::Error("not enough memory for this command");
  }
  if (result.ok()) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  return 1;
}

}  // namespace
}  // namespace kelmora::main

int main(int argc, char** argv) {
  // Ignoring SIGPIPE, just below, makes a write to a closed pipe fail with an error code instead
  // of killing the process, so commands can return it as a Status.
  kelmora::logging::init();
  ::signal(SIGPIPE, SIG_IGN);
  // Recorded before run() so that it is in place for whatever a command starts. argc may be 0, in
  // which case an empty string is stored.
  kelmora::service::set_program_argv0(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  // With argc at 0, starting at argv + 1 would put the beginning of the range past its end; the
  // condition makes it an empty range instead.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelmora::main::run(std::move(args));
}

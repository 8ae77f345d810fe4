// The program entry: logging first, then the command tree and the dispatch of its command.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/command_tree.hpp"
#include "cli/default_invocation.hpp"
#include "logging/logging.hpp"
#include "main/service_run.hpp"
#include "service/state_paths.hpp"

namespace kelmora {
namespace {

//! The one answer of every command whose behaviour has not landed yet.
error::Error not_available(std::string_view what) { return error::Error(std::string(what) + " is not available yet"); }

error::Status dispatch(const Cli& cli) {
  if (const auto* service = std::get_if<commands::Service>(&cli.command))
    if (const auto* run = std::get_if<service_commands::Run>(&service->command)) return run_service(*run);
  return not_available("`" + command_words(cli.command) + "`");
}

int run(std::vector<std::string> args) {
  error::Status result;
  bool tree = !args.empty() && cli::is_command_word(args.front());
  if (!args.empty() && !tree && !parse_default_invocation(args)) tree = true;
  if (!tree) {
    result = not_available("The default invocation (start or reuse the background service)");
  } else {
    auto parsed = cli::parse_command_tree(args);
    if (auto* exit = std::get_if<cli::ParseExit>(&parsed)) {
      std::fputs(exit->out.c_str(), stdout);
      std::fputs(exit->err.c_str(), stderr);
      return exit->status;
    }
    result = dispatch(std::get<Cli>(parsed));
  }
  if (result.ok()) return 0;
  std::fputs(result.error().report().c_str(), stderr);
  return 1;
}

}  // namespace
}  // namespace kelmora

int main(int argc, char** argv) {
  kelmora::logging::init();
  ::signal(SIGPIPE, SIG_IGN);
  kelmora::service::set_program_argv0(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kelmora::run(std::move(args));
}

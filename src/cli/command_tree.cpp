#include "cli/command_tree.hpp"

#include <memory>

// The whole library here: the root is built in this file, and with it the library's default
// formatter and configuration reader, whose members live in the umbrella header.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/arg_reader.hpp"
#include "cli/argument_walk.hpp"
#include "cli/command_definition.hpp"
#include "cli/help_page.hpp"
#include "cli/option_declaration.hpp"

namespace kelmora::cli {
namespace {

constexpr std::string_view kAbout = "Simulator superpowers for agents";
constexpr std::string_view kRootUsage =
    "kelmora [OPTIONS] [SIMULATOR_NAME_OR_UDID]\n"
    "       kelmora <COMMAND> [OPTIONS]";
constexpr std::string_view kAfterHelp =
    "Run without a subcommand to start or reuse the background KelMora service and print its URLs. Pass a "
    "simulator name or UDID as the only argument to select it in the UI.";

//! Globals are declared on every real command below the root, after its own options.
void add_globals_below(CLI::App& command) {
  for (CLI::App* sub : command.get_subcommands([](CLI::App* s) { return !s->get_name().empty(); })) {
    if (is_help_command(*sub)) continue;
    add_device_option(*sub);
    add_server_url_option(*sub);
    add_globals_below(*sub);
  }
}

//! The whole tree: the root with its five options, the fifty commands, then the root's
//! settings.
std::unique_ptr<CLI::App> definition() {
  auto root = std::make_unique<CLI::App>(std::string(kAbout), "kelmora");
  // Set before the commands are added: they take the formatter and help switch over.
  root->formatter(std::make_shared<HelpFormatter>(std::string(kRootUsage)));
  root->set_help_flag("-h,--help", "Print help");
  root->set_version_flag("-V,--version", fmt::format("kelmora {}", kVersion), "Print version");

  add_server_url_option(*root);
  add_value_option(*root, {.id = "port",
                           .short_name = "p",
                           .help = "When run without a subcommand, start or reuse the service on this port"});
  add_flag_option(*root, {.id = "autostart",
                          .short_name = "a",
                          .help = "When run without a subcommand, register the service as a LaunchAgent"});
  add_flag_option(*root,
                  {.id = "open", .help = "When run without a subcommand, open the service URL in the default browser"});
  add_device_option(*root);

  add_commands(*root);
  require_nested(*root);
  // After the commands: each command takes its parent's after-help over when it is created.
  root->footer(std::string(kAfterHelp));
  add_globals_below(*root);
  return root;
}

std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
  std::vector<const CLI::App*> chain{&root};
  while (!chain.back()->get_subcommands().empty()) chain.push_back(chain.back()->get_subcommands().front());
  return chain;
}

//! A global option's value: the one written last, which is the one at the deepest command.
error::Result<std::optional<std::string>, ParseFailure> lifted(const std::vector<const CLI::App*>& chain,
                                                               std::string_view id) {
  std::optional<std::string> value;
  for (const CLI::App* command : chain) {
    ArgReader reader(*command);
    if (!reader.has_option(id)) continue;
    if (auto here = reader.optional<std::string>(id, to_text)) value = std::move(here);
    if (reader.failure()) return *reader.failure();
  }
  return value;
}

error::Result<Cli, ParseFailure> read_cli(const CLI::App& root) {
  auto chain = selected_chain(root);
  Cli cli;
  auto server_url = lifted(chain, "server_url");
  if (!server_url.ok()) return std::move(server_url).error();
  cli.server_url = std::move(server_url).value();

  ArgReader reader(root);
  cli.port = reader.optional<std::uint16_t>("port", to_u16);
  cli.autostart = reader.flag("autostart");
  cli.open = reader.flag("open");
  if (reader.failure()) return *reader.failure();

  auto device = lifted(chain, "device");
  if (!device.ok()) return std::move(device).error();
  cli.device = std::move(device).value();

  if (chain.size() < 2) return ParseFailure{std::string(kMissingSubcommand), &root};
  auto command = command_from_parsed(*chain[1]);
  if (!command.ok()) return std::move(command).error();
  cli.command = std::move(command).value();
  return cli;
}

ParseExit refuse(std::string_view message, const CLI::App& command) { return {2, {}, error_report(message, command)}; }

}  // namespace

std::variant<Cli, ParseExit> parse_command_tree(const std::vector<std::string>& args) {
  std::unique_ptr<CLI::App> root = definition();

  WalkResult walked = walk_arguments(*root, args);
  switch (walked.kind) {
    case WalkResult::Kind::Help:
      return ParseExit{0, help_page(*walked.command), {}};
    case WalkResult::Kind::Version:
      return ParseExit{0, fmt::format("kelmora {}\n", kVersion), {}};
    case WalkResult::Kind::BareCommand:
      return ParseExit{2, {}, help_page(*walked.command)};
    case WalkResult::Kind::Failure:
      return refuse(walked.message, *walked.command);
    case WalkResult::Kind::Parse:
      break;
  }

  // The library reads the line back to front.
  std::vector<std::string> reversed(walked.args.rbegin(), walked.args.rend());
  try {
    root->parse(reversed);
  } catch (const CLI::ParseError& e) {
    // The library reports its refusals as exceptions; this is where they become values.
    return refuse(e.what(), *selected_chain(*root).back());
  }

  auto cli = read_cli(*root);
  if (!cli.ok()) return refuse(cli.error().message, *cli.error().command);
  return std::move(cli).value();
}

}  // namespace kelmora::cli

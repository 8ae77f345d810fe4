#include "cli/command_tree.hpp"

#include <algorithm>
#include <map>
#include <utility>

// The parser library is seen here only: the tree is declared as plain records, handed to the
// library, and what it parsed is read back into the records. The umbrella header, because it
// defines the members of the library's default formatter and configuration reader.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/arg_reader.hpp"
#include "cli/argument_walk.hpp"
#include "cli/command_definition.hpp"
#include "cli/command_node.hpp"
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
void add_globals_below(CommandNode& command) {
  for (const auto& sub : command.nested) {
    if (is_help_command(*sub)) continue;
    add_device_option(*sub);
    add_server_url_option(*sub);
    add_globals_below(*sub);
  }
}

//! The whole tree: the root with its five options, the fifty commands, then the root's
//! settings.
void define_tree(CommandNode& root) {
  root.word = "kelmora";
  root.about = kAbout;
  root.usage = kRootUsage;
  add_help_switch(root);
  add_switch(root, Argument::Switch::Version, "V", "version", "Print version");

  add_server_url_option(root);
  add_value_option(root, {.id = "port",
                          .short_name = "p",
                          .help = "When run without a subcommand, start or reuse the service on this port"});
  add_flag_option(root, {.id = "autostart",
                         .short_name = "a",
                         .help = "When run without a subcommand, register the service as a LaunchAgent"});
  add_flag_option(root,
                  {.id = "open", .help = "When run without a subcommand, open the service URL in the default browser"});
  add_device_option(root);

  add_commands(root);
  require_nested(root);
  root.footer = kAfterHelp;
  add_globals_below(root);
}

//! "-p,--port" for the library.
std::string library_names(const Argument& argument) {
  if (argument.positional()) return argument.positional_id;
  std::string names = argument.short_name.empty() ? "" : "-" + argument.short_name;
  for (const std::string& name : argument.long_names) names += (names.empty() ? "--" : ",--") + name;
  return names;
}

//! The tree as the library sees it, and where each of its commands and options stands in the
//! tree, so that the results can be read back.
class Parser {
 public:
  //! Only the commands on `chain` (from the root down; all when it is empty) are declared: the
  //! walk has already chosen them, and no other command can be named on the line it hands on.
  Parser(CommandNode& root, const std::vector<const CommandNode*>& chain)
      : app_(root.about, root.word), chain_(chain) {
    declare(app_, root);
  }

  //! Throws the library's `ParseError` on a refusal; what was parsed up to there is read back
  //! into the tree either way.
  void parse(std::vector<std::string> reversed) {
    try {
      app_.parse(reversed);
    } catch (...) {
      read_back();
      throw;
    }
    read_back();
  }

 private:
  void declare(CLI::App& app, CommandNode& command) {
    commands_.emplace(&app, &command);
    // A nested command takes its parent's help switch over; each command declares its own.
    app.set_help_flag();
    for (Argument& argument : command.arguments) {
      if (argument.role == Argument::Switch::Help) {
        app.set_help_flag(library_names(argument), argument.description);
      } else if (argument.role == Argument::Switch::Version) {
        app.set_version_flag(library_names(argument), fmt::format("kelmora {}", kVersion), argument.description);
      } else {
        options_.emplace_back(declared(app, argument), &argument);
      }
    }
    for (const auto& nested : command.nested) {
      if (!chain_.empty() && std::find(chain_.begin(), chain_.end(), nested.get()) == chain_.end()) continue;
      CLI::App* sub = app.add_subcommand(nested->word, nested->about);
      for (const std::string& alias : nested->aliases) sub->alias(alias);
      declare(*sub, *nested);
    }
    // After the nested commands, which would take the requirement over.
    if (command.requires_nested) app.require_subcommand(1);
  }

  static CLI::Option* declared(CLI::App& app, const Argument& argument) {
    if (argument.kind == Argument::Kind::Flag) return app.add_flag(library_names(argument));
    CLI::Option* option = app.add_option(library_names(argument), CLI::callback_t{}, "");
    if (argument.positional()) {
      option->expected(static_cast<int>(argument.min_values),
                       argument.max_values == kAnyNumber ? -1 : static_cast<int>(argument.max_values));
      // A list takes values past its minimum; the walk keeps it within its maximum.
      if (argument.max_values > 1) option->allow_extra_args()->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else if (argument.repeatable) {
      option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      if (argument.min_values == 0) option->expected(0, 1);
    }
    if (argument.required) option->required();
    return option;
  }

  void read_back() {
    for (auto& [option, argument] : options_) {
      argument->count = option->count();
      argument->values = option->results();
    }
    for (auto& [app, command] : commands_) {
      auto chosen = app->get_subcommands();
      command->chosen = chosen.empty() ? nullptr : commands_.at(chosen.front());
    }
  }

  CLI::App app_;
  const std::vector<const CommandNode*>& chain_;
  std::map<const CLI::App*, CommandNode*> commands_;
  std::vector<std::pair<const CLI::Option*, Argument*>> options_;
};

//! The commands from `command` down to `target`, when `target` is `command` or below it.
bool path_to(const CommandNode& command, const CommandNode* target, std::vector<const CommandNode*>& path) {
  path.push_back(&command);
  if (&command == target) return true;
  for (const auto& nested : command.nested)
    if (path_to(*nested, target, path)) return true;
  path.pop_back();
  return false;
}

std::vector<const CommandNode*> selected_chain(const CommandNode& root) {
  std::vector<const CommandNode*> chain{&root};
  while (chain.back()->chosen != nullptr) chain.push_back(chain.back()->chosen);
  return chain;
}

//! A global option's value: the one written last, which is the one at the deepest command.
error::Result<std::optional<std::string>, ParseFailure> lifted(const std::vector<const CommandNode*>& chain,
                                                               std::string_view id) {
  std::optional<std::string> value;
  for (const CommandNode* command : chain) {
    ArgReader reader(*command);
    if (!reader.has_option(id)) continue;
    if (auto here = reader.optional<std::string>(id, to_text)) value = std::move(here);
    if (reader.failure()) return *reader.failure();
  }
  return value;
}

error::Result<Cli, ParseFailure> read_cli(const CommandNode& root) {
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

ParseExit refuse(std::string_view message, const CommandNode& command) { return {2, {}, error_report(message, command)}; }

}  // namespace

ParseExit refuse_at_root(std::string_view message) {
  CommandNode root;
  define_tree(root);
  return refuse(message, root);
}

std::variant<Cli, ParseExit> parse_command_tree(const std::vector<std::string>& args) {
  CommandNode root;
  define_tree(root);

  WalkResult walked = walk_arguments(root, args);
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

  std::vector<const CommandNode*> chain;
  path_to(root, walked.command, chain);
  // The library reads the line back to front.
  Parser parser(root, chain);
  try {
    parser.parse({walked.args.rbegin(), walked.args.rend()});
  } catch (const CLI::ParseError& e) {
    // The library reports its refusals as exceptions; this is where they become values.
    return refuse(e.what(), *selected_chain(root).back());
  }

  auto cli = read_cli(root);
  if (!cli.ok()) return refuse(cli.error().message, *cli.error().command);
  return std::move(cli).value();
}

}  // namespace kelmora::cli

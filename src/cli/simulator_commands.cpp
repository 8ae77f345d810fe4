// The commands that list, select and manage simulators and their apps: `list`, `use`,
// `open-url`, `launch`, `install` and `uninstall` (the commands that take one optional UDID
// alone share one definition).
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

const DefaultText kListFormat{[] { return member_default(ListFormat::CompactJson); }};

void define_list(CommandNode& list) {
  add_value_option(list, {.id = "format", .default_text = &kListFormat, .possible_values = possible_names<ListFormat>()});
}

error::Result<Command, ParseFailure> read_list(const CommandNode& command) {
  ArgReader reader(command);
  commands::List list;
  list.format = reader.always<ListFormat>("format", to_member<ListFormat>);
  return std::move(reader).finish<Command>(list);
}

void define_use(CommandNode& use) {
  add_positional(use, {.id = "udid", .value_name = "UDID", .required = true,
                       .help = "The device this project's commands act on by default: its name or UDID"});
}

error::Result<Command, ParseFailure> read_use(const CommandNode& command) {
  ArgReader reader(command);
  commands::Use use;
  use.udid = reader.always<std::string>("udid", to_text);
  return std::move(reader).finish<Command>(std::move(use));
}

//! The commands whose only argument is a list of one or two values: an optional device, then
//! the command's own value. The list may also be empty: the command then says what it needs.
void add_device_and_value(CommandNode& command, std::string_view value_name, std::string_view help) {
  add_positional(command, {.id = "args", .value_name = value_name, .min_values = 1, .max_values = 2, .help = help});
}

void define_open_url(CommandNode& command) {
  add_device_and_value(command, "UDID_OR_URL", "URL, or UDID URL: the URL to open, after the device's name or UDID");
}
void define_launch(CommandNode& command) {
  add_device_and_value(command, "UDID_OR_BUNDLE_ID",
                       "BUNDLE_ID, or UDID BUNDLE_ID: the app to launch, after the device's name or UDID");
}
void define_install(CommandNode& command) {
  add_device_and_value(command, "UDID_OR_APP_PATH",
                       "APP_PATH, or UDID APP_PATH: the .app folder (or .apk) to install, after the device's name or UDID");
}
void define_uninstall(CommandNode& command) {
  add_device_and_value(command, "UDID_OR_BUNDLE_ID",
                       "BUNDLE_ID, or UDID BUNDLE_ID: the app to remove, after the device's name or UDID");
}

template <class C>
error::Result<Command, ParseFailure> read_device_and_value(const CommandNode& command) {
  ArgReader reader(command);
  C record;
  record.args = reader.list("args");
  return std::move(reader).finish<Command>(std::move(record));
}

}  // namespace

const CommandDefinition kListDefinition{&define_list, &read_list};
const CommandDefinition kUseDefinition{&define_use, &read_use};
const CommandDefinition kOpenUrlDefinition{&define_open_url, &read_device_and_value<commands::OpenUrl>};
const CommandDefinition kLaunchDefinition{&define_launch, &read_device_and_value<commands::Launch>};
const CommandDefinition kInstallDefinition{&define_install, &read_device_and_value<commands::Install>};
const CommandDefinition kUninstallDefinition{&define_uninstall, &read_device_and_value<commands::Uninstall>};

}  // namespace kelmora::cli

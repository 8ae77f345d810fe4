/*
 * Runs the simulator commands by sending requests to a service and printing JSON on standard
 * output. `run_simulator_command` picks a handler by the type of the parsed command and returns
 * none for types it does not handle. Handlers that act on a device first get a `Target` (device
 * id, service URL and client options), either directly or through `value_command`, which also
 * splits the positional values. They then send the request and print a result only once it has
 * succeeded. `list` needs only a service, and `use` writes the project's device selection instead
 * of acting on the device.
 */
#include "commands/simulator_commands.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_output/accessibility_text.hpp"
#include "commands/command_target.hpp"
#include "commands/positional_args.hpp"
#include "commands/progress_line.hpp"
#include "commands/service_url.hpp"
#include "service_client/app_actions.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// What a request to one device needs. `options` is derived from `service_url`, so the two must
// change together.
struct Target {
  std::string udid;
  std::string service_url;
  service_client::HttpClientOptions options;
};

error::Result<Target> target_of(const cli::Cli& cli, const std::optional<std::string>& udid) {
  auto target = command_target(cli, udid);
  if (!target) return std::move(target).error();
  // Computed before the return below moves the URL out of `target`.
  auto options = service_client::client_options_for(target->service_url);
  return Target{std::move(target->udid), std::move(target->service_url), std::move(options)};
}

// POST /api/simulators/{udid}/{operation} with a JSON null body, then {"action", "ok", "udid"}.
error::Status run_lifecycle(const cli::Cli& cli, const std::optional<std::string>& udid, std::string_view operation) {
  // The device is resolved before the progress line exists, so time spent finding the service is
  // not reported as booting.
  auto target = target_of(cli, udid);
  if (!target) return std::move(target).error();
  // Optional because only a boot shows a line, and filled with `emplace` because `ProgressLine`
  // can be neither copied nor moved.
  std::optional<ProgressLine> progress;
  // The label prefers the positional device, then the global option, then the resolved id. A boot
  // of "android:tablet" that lasts longer than two seconds shows "Booting tablet …".
  if (operation == "boot") progress.emplace("Booting " + device_label(udid ? udid : cli.device, target->udid));
  KELMORA_TRY_CONTEXT(
      service_client::service_post_ok(target->service_url, target->udid, operation, Json(nullptr), target->options),
      std::string(operation) + " simulator " + target->udid);
  // Destroying the line joins its thread, so no progress text can appear after the result is
  // printed.
  progress.reset();
  service_client::println_json({{"action", operation}, {"ok", true}, {"udid", target->udid}});
  return {};
}

// A `Target` together with the one value of the command, a URL, a bundle id or an app path,
// trimmed by the positional parser.
struct ValueCommand {
  std::string udid;
  std::string value;
  std::string service_url;
  service_client::HttpClientOptions options;
};

// Shared by the commands of the form [UDID] VALUE. `label` and `value_label` only shape the error
// text: `open-url` without values fails with "open-url requires URL.". One value leaves the device
// to `command_target`; with two, the first is the device.
error::Result<ValueCommand> value_command(const cli::Cli& cli, std::string_view label,
                                          const std::vector<std::string>& args, std::string_view value_label) {
  // The values are counted first, so a wrong number of them fails before a device or service is
  // looked for.
  auto split = parse_optional_udid_value_args(label, args, value_label);
  if (!split) return std::move(split).error();
  auto target = target_of(cli, split->first);
  if (!target) return std::move(target).error();
  return ValueCommand{std::move(target->udid), std::move(split->second), std::move(target->service_url),
                      std::move(target->options)};
}

error::Status run_open_url(const cli::Cli& cli, const cli::commands::OpenUrl& command) {
  auto c = value_command(cli, "open-url", command.args, "URL");
  if (!c) return std::move(c).error();
  KELMORA_TRY_CONTEXT(service_client::service_open_url(c->service_url, c->udid, c->value, c->options),
                      "open " + c->value + " on " + c->udid);
  // Prints the URL as it was sent, that is after trimming.
  service_client::println_json({{"ok", true}, {"udid", c->udid}, {"url", c->value}});
  return {};
}

error::Status run_launch(const cli::Cli& cli, const cli::commands::Launch& command) {
  auto c = value_command(cli, "launch", command.args, "BUNDLE_ID");
  if (!c) return std::move(c).error();
  KELMORA_TRY_CONTEXT(service_client::service_launch(c->service_url, c->udid, c->value, c->options),
                      "launch " + c->value + " on " + c->udid);
  service_client::println_json({{"bundleId", c->value}, {"ok", true}, {"udid", c->udid}});
  return {};
}

// POST /api/simulators/{udid}/{operation} with {key: value}, sent once; then the body and
// "action", "ok" and "udid" printed.
error::Status run_app_package(const cli::Cli& cli, std::string_view operation, const std::vector<std::string>& args,
                              std::string_view value_label, const char* key) {
  auto c = value_command(cli, operation, args, value_label);
  if (!c) return std::move(c).error();
  // An app path goes as typed: the service resolves it.
  Json body{{key, c->value}};
  KELMORA_TRY_CONTEXT(service_client::service_post_ok(c->service_url, c->udid, operation, body, c->options),
                      std::string(operation) + " " + c->value + " on " + c->udid);
  // The body is reused for the output, so these fields are added only after the request. For
  // `install` the service receives just {"appPath": …}, and the printed object has "action", "ok"
  // and "udid" besides.
  body["action"] = operation;
  body["ok"] = true;
  body["udid"] = c->udid;
  service_client::println_json(body);
  return {};
}

error::Status run_toggle_appearance(const cli::Cli& cli, const cli::commands::ToggleAppearance& command) {
  auto target = target_of(cli, command.udid);
  if (!target) return std::move(target).error();
  // The request spells the action "toggleAppearance", while the output uses the command's own
  // spelling, "toggle-appearance".
  KELMORA_TRY_CONTEXT(service_client::service_action_ok(target->service_url, target->udid, {{"action", "toggleAppearance"}},
                                             target->options),
                      "toggle the appearance of " + target->udid);
  service_client::println_json({{"action", "toggle-appearance"}, {"ok", true}, {"udid", target->udid}});
  return {};
}

error::Status run_chrome_profile(const cli::Cli& cli, const cli::commands::ChromeProfile& command) {
  auto target = target_of(cli, command.udid);
  if (!target) return std::move(target).error();
  // The id is encoded because it becomes one segment of the path; a character such as "/" would
  // otherwise split it.
  auto profile = service_client::http_request_json(
      target->service_url, "GET", fmt::format("/api/simulators/{}/chrome-profile", service_client::url_path_component(target->udid)),
      std::nullopt, target->options);
  if (!profile) return std::move(profile).error();
  // The service's answer is printed as it came, without the "ok" and "udid" that the acting
  // commands add.
  service_client::println_json(*profile);
  return {};
}

error::Status run_use_command(const cli::Cli& cli, const cli::commands::Use& use) {
  // The selector is resolved before anything is written, so a selector that fails leaves the write
  // below undone. The service is searched for only if the resolver calls the callback.
  auto selection = service_client::project_device_selection_for_selector(use.udid, [&] { return command_service_url(cli.server_url); });
  if (!selection) return std::move(selection).error();
  auto path = service_client::write_project_device_selection(*selection);
  if (!path) return std::move(path).error();
  // The paths are converted lossily because a native path need not be valid UTF-8, which the JSON
  // library by default refuses to serialize.
  service_client::println_json(Json{{"action", "use"},
                                   {"name", selection->name ? Json(*selection->name) : Json(nullptr)},
                                   {"ok", true},
                                   {"path", text::utf8_lossy(path->native())},
                                   {"projectRoot", text::utf8_lossy(selection->project_root.native())},
                                   {"runtimeName", selection->runtime_name ? Json(*selection->runtime_name) : Json(nullptr)},
                                   {"udid", selection->udid}});
  return {};
}

}  // namespace

Json compact_simulator_list_entry(const Json& simulator) {
  Json entry = Json::object();
  // An element that is no object gives an empty entry instead of being left out, so the compact
  // list stays as long as the service's list.
  if (!simulator.is_object()) return entry;
  for (std::string_view key :
       {"udid", "name", "state", "isBooted", "isAvailable", "platform", "deviceTypeName", "runtimeName"})
    cli_output::copy_json_field_as(simulator, entry, key, key);
  // Lifts the two display fields out of the nested object to the top level of the entry, where the
  // other fields are.
  if (const auto display = simulator.find("privateDisplay"); display != simulator.end()) {
    cli_output::copy_json_field_as(*display, entry, "displayStatus", "displayStatus");
    cli_output::copy_json_field_as(*display, entry, "displayReady", "displayReady");
  }
  return entry;
}

error::Status print_list_simulators(const Json& simulators, cli::ListFormat format) {
  // The JSON format passes the service's list on whole; any other format gets the shortened
  // entries on a single line.
  if (format == cli::ListFormat::Json) {
    service_client::println_json(Json{{"simulators", simulators}});
    return {};
  }
  Json entries = Json::array();
  // Anything but an array leaves `entries` empty, so the output is {"simulators":[]}.
  if (simulators.is_array())
    for (const auto& simulator : simulators) entries.push_back(compact_simulator_list_entry(simulator));
  std::string line;
  // `dump` throws on a string that is not valid UTF-8. Catching it here turns a bad name from the
  // service into an ordinary error, with nothing printed yet.
  try {
    line = Json{{"simulators", std::move(entries)}}.dump();
  } catch (const Json::exception& e) {
    return error::Error(fmt::format("serialize simulator list: {}", e.what()));
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
  return {};
}

error::Status run_list_command(const cli::Cli& cli, const cli::commands::List& list) {
  auto url = command_service_url(cli.server_url);
  if (!url) return std::move(url).error();
  auto answer = service_client::http_request_json(*url, "GET", "/api/simulators", std::nullopt, service_client::client_options_for(*url));
  if (!answer) return std::move(answer).error();
  // `find` is asked only of an object; an answer that is no object, or has no "simulators", is
  // printed as an empty list and not reported as an error.
  const auto simulators = answer->is_object() ? answer->find("simulators") : answer->end();
  return print_list_simulators(answer->is_object() && simulators != answer->end() ? *simulators : Json::array(),
                               list.format);
}

std::optional<error::Status> run_simulator_command(const cli::Cli& cli) {
  // The handler is chosen at compile time from the type of the command. A new command type falls
  // into the last branch and yields none without a compile error, so it must be given its branch
  // by hand.
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // `kWord` serves both as the operation in the request and as the "action" printed, so
        // changing it changes both. `run_lifecycle` also compares it with "boot" to decide on the
        // progress line.
        if constexpr (std::is_same_v<C, cli::commands::Boot> || std::is_same_v<C, cli::commands::Shutdown> ||
                      std::is_same_v<C, cli::commands::Erase>)
          return run_lifecycle(cli, command.udid, C::kWord);
        else if constexpr (std::is_same_v<C, cli::commands::ToggleAppearance>)
          return run_toggle_appearance(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::OpenUrl>)
          return run_open_url(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Launch>)
          return run_launch(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Install>)
          return run_app_package(cli, C::kWord, command.args, "APP_PATH", "appPath");
        else if constexpr (std::is_same_v<C, cli::commands::Uninstall>)
          return run_app_package(cli, C::kWord, command.args, "BUNDLE_ID", "bundleId");
        else if constexpr (std::is_same_v<C, cli::commands::ChromeProfile>)
          return run_chrome_profile(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::List>)
          return run_list_command(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Use>)
          return run_use_command(cli, command);
        else
          return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora::commands

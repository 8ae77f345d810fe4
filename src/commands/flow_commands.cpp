/*
 * Runs a batch of steps or a Maestro flow on one device and prints the resulting report as JSON.
 * Both commands resolve the device before looking up the service address. A flow cannot run
 * without that address, while a batch for a non-Android device then runs in this process. In both
 * cases the report is printed before a failure recorded in it becomes the command's error, so the
 * user still sees what ran.
 */
#include "commands/flow_commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "batch/batch_lines.hpp"
#include "batch/batch_translation.hpp"
#include "commands/in_process_native.hpp"
#include "commands/local_batch.hpp"
#include "commands/positional_args.hpp"
#include "commands/progress_line.hpp"
#include "commands/service_url.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "flow_runner/maestro_run.hpp"

namespace kelmora::commands {
namespace {

// Carries over the message alone.
error::Error from_app(const error::AppError& e) { return error::Error(e.message()); }

// The report, also of a batch a failing step stopped (the steps that ran and that one); then
// that step's failure is the command's.
error::Status print_batch_outcome(service_client::BatchOutcome outcome) {
  service_client::println_json(outcome.report);
  if (outcome.failure) return std::move(*outcome.failure);
  return {};
}

}  // namespace

error::Status run_batch_command(const cli::Cli& cli, const cli::commands::Batch& batch) {
  auto udid = resolve_cli_device_udid(batch.udid, cli.device, cli.server_url);
  if (!udid) return std::move(udid).error();
  // Read before the service lookup, so unreadable input is reported first. Both roads below start
  // from these same lines.
  auto lines = batch::read_batch_steps(batch.steps, batch.file, batch.stdin);
  if (!lines) return from_app(lines.error());
  auto url = command_service_url(cli.server_url);
  if (!url) {
    // Without a service an iOS simulator runs the lines here; an Android emulator has no such road.
    if (service_client::is_android_device_id(*udid)) return std::move(url).error();
    auto outcome = run_batch(in_process_bridge(), *udid, *lines, std::nullopt, batch.continue_on_error);
    if (!outcome) return std::move(outcome).error();
    return print_batch_outcome(std::move(*outcome));
  }
  // The service takes JSON steps, so the lines are translated here; the in-process run above takes
  // them as they are.
  auto steps = batch::batch_lines_to_json_steps(*lines);
  if (!steps) return from_app(steps.error());
  auto outcome = service_client::service_batch(*url, *udid, std::move(*steps), batch.continue_on_error,
                                    service_client::client_options_for(*url));
  if (!outcome) return std::move(outcome).error();
  return print_batch_outcome(std::move(*outcome));
}

error::Status run_maestro_test_command(const cli::Cli& cli, const cli::maestro_commands::Test& test) {
  // The device is optional and the flow is not: first may be empty, second holds FLOW.
  auto args = parse_optional_udid_value_args("maestro test", test.args, "FLOW");
  if (!args) return std::move(args).error();
  auto udid = resolve_cli_device_udid(args->first, cli.device, cli.server_url);
  if (!udid) return std::move(udid).error();
  auto url = command_service_url(cli.server_url);
  if (!url) return std::move(url).error();
  std::optional<ProgressLine> progress(
      std::in_place, fmt::format("Running {} on {}", args->second, device_label(args->first ? args->first : cli.device, *udid)));
  auto report = flow_runner::run_maestro_flow(*url, *udid, args->second, test.artifacts_dir, test.continue_on_error,
                                      service_client::client_options_for(*url));
  // Ends the progress line before an error is returned or the report is printed.
  progress.reset();
  if (!report) return std::move(report).error();
  service_client::println_json(*report);
  // Anything but a boolean true fails the command, including a missing key or the text "true".
  if (const auto ok = report->find("ok"); ok == report->end() || *ok != true)
    return error::Error("Maestro-compatible flow failed.");
  return {};
}

}  // namespace kelmora::commands

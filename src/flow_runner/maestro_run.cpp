/*
 * Executes planned flow commands against one device and collects a step record for each, blocking
 * the calling thread through requests and pauses. A flow is read, planned in full and given its
 * artifacts directory before the first command acts; the three command lists then pass through one
 * shared runner, so their records and failure count accumulate in one report. A failed command
 * adds a screenshot and a failed record, not an error return: callers must look at the report's
 * "ok" to learn whether the flow passed.
 */
#include "flow_runner/maestro_run.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "batch/maestro_flow.hpp"

namespace kelmora::flow_runner {

using batch::MaestroCommandPlan;
using batch::MaestroPause;
using batch::MaestroPlannedCommand;
using batch::MaestroScreenshot;
using batch::MaestroServiceStep;
using batch::YamlValue;
using service_client::HttpClientOptions;

namespace {

using nlohmann::json;

// The eight bytes that open a PNG file; the escapes hold no NUL, so the view built from the
// literal covers all of them.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The count is clamped at zero before the cast, since a negative value would turn into a huge
// unsigned one.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
}

// Joins one lambda per plan alternative into a single visitor; an alternative without a handler
// then fails to compile in std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

error::Status save_device_screenshot(std::string_view base_url, std::string_view udid, const std::filesystem::path& path,
                                     const HttpClientOptions& options) {
  const auto route = fmt::format("/api/simulators/{}/screenshot.png", service_client::url_path_component(udid));
  auto png = service_client::http_request(base_url, "GET", route, std::nullopt, options);
  if (!png) return std::move(png).error();
  // A service without the screenshot route answers its web client's page with 200.
  if (!std::string_view(*png).starts_with(kPngSignature))
    return error::Error("KelMora service did not answer the screenshot with a PNG image.");
  // One message, the path and the cause, so that a flow report's step record shows both.
  const auto failed = [&](int code) {
    return error::Error(fmt::format("write screenshot {}: {}", path.string(), error::system_error(code).message()));
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return failed(errno);
  out.write(png->data(), static_cast<std::streamsize>(png->size()));
  out.close();
  // Buffered bytes may reach the file as late as the close, so the stream is tested after it; a
  // failure that left errno at 0 is reported as EIO.
  if (!out) return failed(errno ? errno : EIO);
  return {};
}

namespace {

// Spends the plan: a step's detail is moved out into the result, so a plan must not be executed
// twice.
error::Result<json> execute_plan(std::string_view base_url, std::string_view udid, MaestroCommandPlan& plan,
                                 const std::filesystem::path& artifacts_dir, const HttpClientOptions& options) {
  return std::visit(
      Overloaded{
          [&](MaestroServiceStep& step) -> error::Result<json> {
            for (std::uint64_t i = 0; i < step.times; ++i) {
              // The pause falls between repeats, not before the first or after the last: 3 times
              // with 200 ms sleeps twice, 400 ms in all.
              if (i > 0 && step.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
              KELMORA_TRY(service_client::service_action_ok(base_url, udid, step.step, options));
            }
            return std::move(step.detail);
          },
          [&](MaestroScreenshot& shot) -> error::Result<json> {
            const auto path = artifacts_dir / shot.file_name;
            KELMORA_TRY(save_device_screenshot(base_url, udid, path, options));
            return json{{"path", path.string()}};
          },
          [](MaestroPause& pause) -> error::Result<json> {
            if (pause.ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause.ms));
            return json(nullptr);
          },
      },
      plan);
}

//! Runs command lists in order into one list of step records.
struct FlowRun {
  // Views and references into the caller's arguments, so a run must not outlive the call that made
  // it.
  std::string_view base_url, udid;
  const std::filesystem::path& artifacts_dir;
  const HttpClientOptions& options;
  bool continue_on_error;
  json steps = json::array();
  std::uint64_t failures = 0;

  //! False when a failure that is not optional ended the list.
  bool run(std::vector<MaestroPlannedCommand>& commands, std::string_view hook) {
    bool ok = true;
    // The index starts at 0 again in each list; "hook" tells apart records with the same index.
    for (std::size_t i = 0; i < commands.size(); ++i) {
      MaestroPlannedCommand& command = commands[i];
      const auto started = std::chrono::steady_clock::now();
      auto result = execute_plan(base_url, udid, command.action, artifacts_dir, options);
      json record = {{"index", i}, {"command", command.name}};
      if (!hook.empty()) record["hook"] = hook;
      if (result) {
        record["ok"] = true;
        record["detail"] = std::move(*result);
        record["elapsedMs"] = elapsed_ms(started);
        steps.push_back(std::move(record));
        continue;
      }
      // File names count from 1: index 2 of the main list gives "failure-step-3.png", index 0 of
      // onFlowStart "failure-onFlowStart-step-1.png", so the lists do not overwrite each other's
      // files.
      const auto shot = artifacts_dir / (hook.empty() ? fmt::format("failure-step-{}.png", i + 1)
                                                      : fmt::format("failure-{}-step-{}.png", hook, i + 1));
      // A screenshot that cannot be saved becomes null and leaves the command's own error in
      // place. The time it takes counts in "elapsedMs".
      const bool saved = save_device_screenshot(base_url, udid, shot, options).ok();
      record["ok"] = false;
      record["error"] = result.error().message();
      record["screenshot"] = saved ? json(shot.string()) : json(nullptr);
      record["elapsedMs"] = elapsed_ms(started);
      // An optional command's failure is reported and the flow goes on as if it had passed.
      if (command.optional) record["optional"] = true;
      steps.push_back(std::move(record));
      if (command.optional) continue;
      ++failures;
      ok = false;
      if (!continue_on_error) break;
    }
    return ok;
  }
};

}  // namespace

error::Result<json> run_maestro_command(std::string_view base_url, std::string_view udid, const YamlValue& command,
                                        const std::filesystem::path& artifacts_dir, const HttpClientOptions& options) {
  auto plan = batch::plan_maestro_command(command);
  if (!plan) return error::Error(plan.error().message());
  return execute_plan(base_url, udid, *plan, artifacts_dir, options);
}

error::Result<json> run_maestro_flow(std::string_view base_url, std::string_view udid,
                                     const std::filesystem::path& flow_path,
                                     const std::optional<std::filesystem::path>& artifacts_dir_arg,
                                     bool continue_on_error, const HttpClientOptions& options) {
  auto flow = batch::read_maestro_flow(flow_path);
  if (!flow) return std::move(flow).error();
  // Every command is checked before the first acts, so a flow is never refused half-way.
  auto plan = batch::plan_maestro_flow(*flow);
  if (!plan) return std::move(plan).error();
  const auto artifacts_dir = batch::maestro_artifacts_dir(flow_path, artifacts_dir_arg);
  KELMORA_TRY(batch::create_maestro_artifacts_dir(artifacts_dir));

  FlowRun run{base_url, udid, artifacts_dir, options, continue_on_error};
  // The commands run only when `onFlowStart` passed; `onFlowComplete` runs in every case.
  if (run.run(plan->on_flow_start, "onFlowStart") || continue_on_error) run.run(plan->commands, "");
  // The result is ignored here, but a failure still counts in `failures` and makes the report's
  // "ok" false.
  run.run(plan->on_flow_complete, "onFlowComplete");
  return json{{"ok", run.failures == 0},
              {"flow", flow_path.string()},
              {"udid", std::string(udid)},
              {"steps", std::move(run.steps)},
              {"failureCount", run.failures},
              {"artifactsDir", artifacts_dir.string()}};
}

}  // namespace kelmora::flow_runner

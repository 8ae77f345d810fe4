/*
 * Brings up the local service, picks one simulator and hands both to a companion script that runs
 * under node in the foreground. The ensured service's metadata supplies the URL used for the
 * simulator lookup, the boot request and the health query, so it has to come first. Everything the
 * script needs is then passed through environment variables, and the call lasts as long as the
 * script does. A failed simulator lookup or health query does not stop the run, while a failed
 * boot, a missing script or a nonzero exit does.
 */
#include "commands/orvane_expose.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/value_sets.hpp"
#include "lifecycle/launch_options.hpp"
#include "json/text.hpp"
#include "lifecycle/lifecycle.hpp"
#include "paths/search_path.hpp"
#include "process/foreground.hpp"
#include "remote_access/companion_scripts.hpp"
#include "service/state_paths.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {
namespace {

using service_client::OrvaneSimulatorSelection;

// The named simulator, or the first booted one, or the first listed; none when the lookup
// fails or finds nothing.
std::optional<OrvaneSimulatorSelection> choose_simulator(const std::string& url,
                                                         const std::optional<std::string>& simulator) {
  // A named simulator that is not found gives none and does not fall through to the first booted
  // one, so another device is never exposed in its place.
  if (simulator) {
    auto found = service_client::select_orvane_simulator(url, *simulator);
    return found.ok() ? *found : std::nullopt;
  }
  auto list = service_client::list_orvane_simulators(url);
  if (!list.ok() || list->empty()) return std::nullopt;
  // A booted entry wins wherever it stands in the list, which spares a boot: with A shut down and
  // B booted, B is taken. The front entry serves only when none is booted.
  for (const auto& entry : *list)
    if (entry.is_booted) return entry;
  return list->front();
}

// Strips every trailing slash, not just one, so "a/b//" becomes "a/b"; text made only of slashes
// becomes empty.
std::string trailing_slashes_removed(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::vector<std::string> orvane_restart_args(const cli::orvane_commands::Expose& options) {
  std::vector<std::string> args{"service",  "restart", "--port", std::to_string(options.port), "--bind",
                                options.bind.to_string(), "--video-codec", std::string(name(options.video_codec))};
  // One stream setting at most is written. Low latency hides a given quality, and the software
  // codec gets "smooth" only when neither was given; for example, software with low latency ends
  // in "--low-latency" alone.
  if (options.low_latency) {
    args.emplace_back("--low-latency");
  } else if (options.stream_quality) {
    args.emplace_back("--stream-quality");
    args.emplace_back(name(*options.stream_quality));
  } else if (options.video_codec == cli::VideoCodecMode::Software) {
    args.emplace_back("--stream-quality");
    args.emplace_back("smooth");
  }
  return args;
}

// An environment variable holds a single string, so an argument list travels as JSON, which keeps
// the argument boundaries even where a value contains spaces or quotes.
std::string compact_json_strings(const std::vector<std::string>& values) { return json::dump(nlohmann::json(values)); }

error::Status expose_to_orvane(cli::orvane_commands::Expose options) {
  const lifecycle::ServiceLaunchOptions launch = lifecycle::service_launch_options(options);
  auto ensured = lifecycle::ensure_singleton_service_with_status(launch);
  if (!ensured) return std::move(ensured).error();
  const auto& metadata = ensured->metadata;
  const auto& url = metadata.http_url;
  const auto client = service_client::client_options_for(url);

  // None is not an error here: the messages and the environment below fall back to a generic name
  // and an empty UDID.
  const auto chosen = choose_simulator(url, options.simulator);
  if (chosen && !chosen->is_booted) {
    auto booted = service_client::service_post_ok(url, chosen->udid, "boot", nlohmann::json(nullptr), client);
    if (!booted) return std::move(booted).error().context("boot simulator " + chosen->name);
  }

  // The requested settings are only the starting point. What the service reports about itself
  // replaces them one by one, and a failed query or a field of the wrong type leaves the earlier
  // value. These values are used only for the printed summary; the restart arguments come from the
  // options.
  std::string codec(name(options.video_codec));
  std::optional<std::string> profile_text = launch.stream_quality;
  bool realtime = true;
  if (auto health = service_client::http_request_json(url, "GET", "/api/health", std::nullopt, client);
      health.ok() && health->is_object()) {
    if (auto it = health->find("videoCodec"); it != health->end() && it->is_string()) codec = it->get<std::string>();
    if (auto quality = health->find("streamQuality"); quality != health->end() && quality->is_object())
      if (auto it = quality->find("profile"); it != quality->end() && it->is_string())
        profile_text = it->get<std::string>();
    if (auto it = health->find("realtimeStream"); it != health->end() && it->is_boolean()) realtime = it->get<bool>();
  }

  auto script = remote_access::find_companion_script(remote_access::kBridgeScript);
  if (!script) return std::move(script).error();
  auto executable = service::current_kelmora_executable_path();
  if (!executable) return std::move(executable).error().context("resolve kelmora executable");
  const auto restart_args = orvane_restart_args(options);

  std::printf("Exposing %s through KelMora Orvane...\n", chosen ? chosen->name.c_str() : "the selected simulator");
  std::printf("Stream: %s%s%s\n", codec.c_str(), realtime ? ", realtime" : "",
              profile_text ? (", quality=" + *profile_text).c_str() : "");
  std::printf("Press Ctrl-C to stop the Orvane bridge.\n");
  // Standard output may be buffered when it is not a terminal, and the next step blocks until the
  // script ends, so the lines are pushed out now.
  std::fflush(stdout);

  process::ForegroundOptions run;
  run.null_stdin = true;
  // The access token goes through the environment; the script path is the only argument given to
  // node.
  run.environment = {
      {"KELMORA_CLOUD_URL", trailing_slashes_removed(options.orvane_url)},
      {"KELMORA_LOCAL_URL", url},
      {"KELMORA_LOCAL_TOKEN", metadata.access_token},
      {"KELMORA_LOCAL_SERVICE_PID", std::to_string(metadata.pid)},
      {"KELMORA_LOCAL_SERVICE_COMMAND", executable->string()},
      {"KELMORA_LOCAL_SERVICE_RESTART_ARGS_JSON", compact_json_strings(restart_args)},
      {"KELMORA_LOCAL_SERVICE_STATUS_ARGS_JSON", compact_json_strings({"service", "status"})},
      {"KELMORA_PROVIDER_PARENT_PID", std::to_string(::getpid())},
      {"KELMORA_LOCAL_SERVICE_LOG", metadata.log_path ? text::utf8_lossy(metadata.log_path->native()) : std::string()},
      {"KELMORA_ORVANE_SIMULATOR_NAME", chosen ? chosen->name : std::string("Local Mac simulator")},
      {"KELMORA_ORVANE_SIMULATOR_UDID", chosen ? chosen->udid : std::string()},
      {"KELMORA_ORVANE_RUNTIME_NAME", chosen && chosen->runtime_name ? *chosen->runtime_name : std::string()},
  };
  auto node = paths::find_on_search_path("node");
  // A failed search is reported as ENOENT under the same context as a failed launch, so both read
  // alike to the user.
  if (!node) return error::system_error(ENOENT).context("run Orvane provider bridge");
  auto status = process::run_foreground(*node, {script->string()}, run);
  if (!status) return std::move(status).error().context("run Orvane provider bridge");
  if (*status != 0)
    return error::Error(fmt::format("Orvane provider bridge exited with status {}", process::exit_status_text(*status)));
  return {};
}

}  // namespace kelmora::commands

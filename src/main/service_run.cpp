/*
 * Runs the background service inside the current process. `run_service` settles the stream
 * profile, the access token and the pairing code, prepares a metadata record if a path was given,
 * and last hands everything to `serve_with_appkit`, whose status it returns. The record is not
 * written directly: it travels as the `on_listening` callback. A failure before that hand-over
 * returns early, with the record unpublished.
 */
#include "main/service_run.hpp"

#include <unistd.h>

#include "auth/token.hpp"
#include "env/settings.hpp"
#include <fmt/format.h>

#include "service/installed_job.hpp"
#include "lifecycle/lifecycle.hpp"
#include "main/serve_with_appkit.hpp"
#include "platform/process_table.hpp"
#include "service/metadata.hpp"
#include "service/state_paths.hpp"
#include "stream_quality/profiles.hpp"
#include "transport/webrtc/ice_settings.hpp"
#include "watchdog/fd_pressure_watchdog.hpp"

namespace kelmora::main {
namespace {

// An option, else the setting of that name (so secrets need not appear on a command line).
// The setting is removed either way, so child processes never inherit it.
std::optional<std::string> option_or_setting(const std::optional<std::string>& option, const char* setting) {
  // Read before the removal, which would otherwise lose the value.
  auto value = env::get(setting);
  env::unset(setting);
  // An option wins even when it is an empty string, whereas an empty setting counts as absent and
  // leaves the caller to generate a value.
  if (option) return option;
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// Where a script finds the token of this run, as the start-up log says it.
std::string access_token_home(const cli::service_commands::Run& run, bool token_given) {
  // The checks run by precedence: the metadata file is named first even when the token was also
  // given by the starter.
  if (run.metadata_path)
    return fmt::format("in the service metadata file {} (\"accessToken\")", service::service_metadata_path().string());
  if (run.server_kind == config::ServerKind::LaunchAgent) {
    // If the property list's path cannot be resolved, the answer falls through to the two general
    // ones below.
    if (auto plist = service::plist_path_for_label(service::kServiceLabel); plist.ok())
      return fmt::format("in the login job's property list {} (EnvironmentVariables, {})", plist->string(),
                         service::kAccessTokenSetting);
  }
  if (token_given) return "by whoever started the service (it came with --access-token or KELMORA_ACCESS_TOKEN)";
  return "nowhere a script can read it (start the service with --metadata-path, or give it one with --access-token "
         "or KELMORA_ACCESS_TOKEN)";
}

}  // namespace

error::Status run_service(const cli::service_commands::Run& run) {
  const auto& launch = run.launch;
  // Stored as text, so 60 becomes "60"; the record and the launch options carry the number itself.
  // Without the option, a setting already in the environment stays as it is.
  if (launch.local_stream_fps) env::set("KELMORA_LOCAL_STREAM_FPS", std::to_string(*launch.local_stream_fps));
  std::optional<std::string_view> chosen;
  if (launch.stream_quality) chosen = name(*launch.stream_quality);
  const auto supervisor = lifecycle::supervised_service_metadata_pid();
  // Under the supervisor the profile and the realtime request come in the environment; the
  // record carries them as asked, so the starter's next comparison finds the same options.
  std::optional<std::string> profile;
  // An explicitly chosen quality bypasses the environment even under a supervisor.
  if (!chosen && supervisor) profile = env::get_utf8("KELMORA_STREAM_QUALITY_PROFILE");
  else profile = stream_quality::local_stream_quality_profile(launch.low_latency, chosen);
  // Under a supervisor and without a chosen quality, `low_latency` alone does not count. With
  // `low_latency` set, no profile and `realtime_stream_enabled()` false, the result is false there
  // but true in an unsupervised run.
  const bool realtime_requested = supervisor && !chosen
                                      ? transport::webrtc::realtime_stream_enabled() || profile.has_value()
                                      : transport::webrtc::realtime_stream_enabled() || launch.low_latency ||
                                            profile.has_value();

  auto access_token = option_or_setting(run.access_token, "KELMORA_ACCESS_TOKEN");
  // Taken before a token is generated below; after that `access_token` is filled either way and
  // could no longer tell `access_token_home` where it came from.
  const bool token_given = access_token.has_value();
  if (!access_token) {
    auto generated = auth::generate_access_token();
    if (!generated.ok()) return std::move(generated).error();
    access_token = std::move(*generated);
  }
  auto pairing_code = option_or_setting(run.pairing_code, "KELMORA_PAIRING_CODE");
  if (!pairing_code) {
    auto generated = auth::generate_pairing_code();
    if (!generated.ok()) return std::move(generated).error();
    pairing_code = std::move(*generated);
  }

  // Resolved even when no record is asked for, so a failure here ends the run in both cases.
  auto project_root = service::project_root();
  if (!project_root.ok()) return std::move(project_root).error();

  // Stays empty when there is no metadata path, and is then handed over as an empty
  // `on_listening`.
  std::function<error::Status()> publish_record;
  if (run.metadata_path) {
    auto binary_path = service::current_kelmora_executable_path();
    if (!binary_path.ok()) return std::move(binary_path).error();
    service::ServiceMetadata record;
    record.project_root = *project_root;
    // Under a supervisor the record names the supervisor's process, not this one. `process_start`
    // below is looked up by this pid, so the pid must be set first.
    record.pid = supervisor.value_or(static_cast<std::uint32_t>(::getpid()));
    record.http_url = "http://127.0.0.1:" + std::to_string(launch.port);
    record.port = launch.port;
    record.bind = launch.bind;
    record.advertise_host = launch.advertise_host;
    if (launch.client_root) record.client_root = *launch.client_root;
    // Copied, not moved, because the serve options below need the same token.
    record.access_token = *access_token;
    record.pairing_code = pairing_code;
    record.binary_path = *binary_path;
    record.started_at = service::now_secs();
    record.log_path = service::service_log_path();
    record.video_codec = std::string(name(launch.video_codec));
    record.android_gpu = std::string(name(launch.android_gpu));
    record.low_latency = launch.low_latency;
    record.realtime_stream = realtime_requested;
    record.stream_quality_profile = profile;
    record.local_stream_fps = launch.local_stream_fps;
    record.environment = service::recorded_settings();
    record.process_start = platform::process_start_time(record.pid);
    // Written once the port is this service's: a run that cannot bind leaves the record of
    // whatever holds the port (or none) as it was.
    publish_record = [record = std::move(record), path = *run.metadata_path] {
      return service::publish_service_metadata(record, path);
    };
  }

  watchdog::raise_open_file_limit();
  AppkitLaunchOptions options;
  options.serve.port = launch.port;
  options.serve.bind = launch.bind;
  options.serve.advertise_host = launch.advertise_host;
  if (launch.client_root) options.serve.client_root = launch.client_root->string();
  options.serve.video_codec = std::string(name(launch.video_codec));
  options.serve.low_latency = launch.low_latency;
  options.serve.server_kind = run.server_kind;
  options.serve.access_token = access_token;
  options.serve.access_token_kept = access_token_home(run, token_given);
  options.serve.pairing_code = pairing_code;
  options.android_gpu = std::string(name(launch.android_gpu));
  options.stream_quality_profile = profile;
  options.local_stream_fps = launch.local_stream_fps;
  options.serve.on_listening = std::move(publish_record);
  return serve_with_appkit(options);
}

}  // namespace kelmora::main

/*
 * Gives the caller a running detached service, reusing the recorded one or starting another.
 * ensure_service reads the record, probes its URL and compares binary and options. If nothing can
 * be reused, it settles the old service, picks a port, makes credentials, spawns a shell
 * supervisor, writes a new record and waits for a health answer. The record on disk is the state
 * shared between runs, and the pid stored for a service started here is the supervisor's. The old
 * service is dealt with before the port is chosen, so that its port can be used again.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/token.hpp"
#include "env/settings.hpp"
#include "fd/unique_fd.hpp"
#include "lifecycle/common.hpp"
#include "lifecycle/launch_agent_plist.hpp"
#include "lifecycle/lifecycle.hpp"
#include "lifecycle/process_control.hpp"
#include "lifecycle/supervisor.hpp"
#include "logging/logging.hpp"
#include "platform/process_table.hpp"
#include "process/spawn.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "service_client/http_client.hpp"
#include "stream_quality/profiles.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "transport/port_probe.hpp"

namespace kelmora::lifecycle {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSingletonTarget = "kelmora::service";

// Ports below 1024 normally need privileges on Unix, so 80 becomes 1024 and 8080 stays. Choosing a
// port and matching a record both use this; otherwise a service started for port 80 would not be
// recognised on the next start.
std::uint16_t raised_port(std::uint16_t port) { return std::max<std::uint16_t>(port, 1024); }

// A quality profile implies realtime streaming even when the flag is off. The environment, the new
// record and the comparison all use this answer, so a service started with only a profile still
// matches the same options later.
bool realtime_requested(const ServiceLaunchOptions& options) {
  return options.stream_quality.has_value() || options.realtime_stream;
}


}  // namespace

// $$ is the shell's own pid, so each child learns the pid that the parent recorded. The child runs
// in the background because a shell handles a trap during wait, but not while a foreground command
// runs. Clearing child after the wait keeps the trap from signalling a pid that was already
// reaped. The terminating test must precede the restart test, since a wait cut short by a signal
// returns a status above 128 and would look like a crash.
std::string supervisor_script() {
  // A shell reports death by signal as 128 plus the signal number, so 139 (128 + 11) restarts the
  // service after a second, as 75 does. Statuses such as 0 or 1 end the supervisor with the same
  // status.
  return "terminating=0\n"
         "trap 'terminating=1; if [ -n \"$child\" ]; then kill \"$child\" 2>/dev/null; wait \"$child\" 2>/dev/null; fi' "
         "TERM INT HUP\n"
         "while :; do\n"
         "  KELMORA_SERVICE_METADATA_PID=$$ \"$@\" &\n"
         "  child=$!\n"
         "  wait \"$child\"\n"
         "  status=$?\n"
         "  child=\n"
         "  if [ \"$terminating\" -eq 1 ]; then\n"
         "    exit 0\n"
         "  fi\n"
         "  if [ \"$status\" -eq 75 ] || [ \"$status\" -ge 128 ]; then\n"
         "    printf '[kelmora-supervisor] service exited with status %s; restarting\\n' \"$status\" >&2\n"
         "    sleep 1\n"
         "    continue\n"
         "  fi\n"
         "  exit \"$status\"\n"
         "done\n";
}

error::Result<SupervisorCommand> supervisor_command(const SupervisedLaunch& launch, const ServiceLaunchOptions& options) {
  SupervisorCommand command;
  auto& args = command.args;
  // With sh -c, the first word after the script becomes $0, so a name has to stand before the
  // executable. "$@" then starts at the executable and is reused unchanged at each restart.
  args = {"-c",
          supervisor_script(),
          "kelmora-supervisor",
          launch.executable.string(),
          "service",
          "run",
          "--metadata-path",
          path_text(launch.metadata_path),
          "--port",
          std::to_string(launch.port),
          "--bind",
          options.bind.to_string(),
          "--video-codec",
          std::string(name(options.video_codec)),
          "--android-gpu",
          std::string(name(options.android_gpu)),
          "--server-kind",
          "standalone"};
  if (options.low_latency) args.emplace_back("--low-latency");
  append_option(args, "--local-stream-fps", options.local_stream_fps);
  append_option(args, "--advertise-host", options.advertise_host);
  if (options.client_root) append_option(args, "--client-root", path_text(*options.client_root));

  auto& env = command.environment;
  env.emplace_back("KELMORA_REALTIME_STREAM", realtime_requested(options) ? "1" : "0");
  if (options.local_stream_fps) env.emplace_back("KELMORA_LOCAL_STREAM_FPS", std::to_string(*options.local_stream_fps));
  if (options.stream_quality) {
    // The profile travels only in the environment, as its name and the numbers looked up for it. A
    // failed lookup returns here, before any process exists.
    auto profile = stream_quality::stream_quality_env_for_profile(*options.stream_quality);
    if (!profile.ok()) return std::move(profile).error();
    env.emplace_back("KELMORA_STREAM_QUALITY_PROFILE", profile->profile);
    env.emplace_back("KELMORA_REALTIME_MAX_EDGE", std::to_string(profile->max_edge));
    env.emplace_back("KELMORA_REALTIME_FPS", std::to_string(profile->fps));
    env.emplace_back("KELMORA_REALTIME_MIN_BITRATE", std::to_string(profile->min_bitrate));
    env.emplace_back("KELMORA_REALTIME_BITS_PER_PIXEL", std::to_string(profile->bits_per_pixel));
  } else {
    // An inherited profile would be recorded by the child and then differ from these options.
    env.emplace_back("KELMORA_STREAM_QUALITY_PROFILE", std::nullopt);
  }
  if (options.local_stream_fps) env.emplace_back("KELMORA_REALTIME_FPS", std::to_string(*options.local_stream_fps));
  // The credentials stay off the command line, which every local user can read.
  env.emplace_back(service::kAccessTokenSetting, launch.access_token);
  env.emplace_back(service::kPairingCodeSetting, launch.pairing_code);
  for (const auto& [setting, value] : options.environment) env.emplace_back(setting, value);
  // Set by the script on each child only.
  env.emplace_back("KELMORA_SERVICE_METADATA_PID", std::nullopt);
  return command;
}

error::Result<std::uint32_t> spawn_supervisor(const SupervisorCommand& command, const fs::path& log) {
  // The log sits in the state directory, which may be under the shared temporary directory:
  // that directory must be ours alone, and a link planted as the log is not followed.
  if (log.has_parent_path()) {
    if (auto made = service::ensure_private_dir(log.parent_path()); !made.ok())
      return std::move(made).error().context("create service log directory " + log.parent_path().string());
  }
  // O_APPEND keeps the output of earlier runs and puts each write at the current end. Mode 0600
  // applies only if this call creates the file.
  fd::UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return error::system_error(errno, "open service log " + log.string());
  fd::UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err) return error::system_error(errno, "clone service log " + log.string());

  process::SpawnOptions options;
  // A group of its own keeps a Ctrl-C in the caller's terminal from reaching the supervisor.
  options.new_process_group = true;
  options.environment = command.environment;
  // The actions use the descriptors during the spawn, so out and err must stay open until it
  // returns. Both are close-on-exec, but dup2 clears that flag on 1 and 2, which is how the log
  // survives the exec.
  options.setup = [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(actions, err.get(), 2);
  };
  auto pid = process::spawn("/bin/sh", command.args, options);
  if (!pid.ok()) return error::system_error(pid.error().code, "start KelMora service");
  return static_cast<std::uint32_t>(*pid);
}

error::Result<std::uint16_t> choose_detached_port(const ServiceLaunchOptions& options) {
  const std::uint16_t first = raised_port(options.port);
  if (!options.auto_port) {
    if (port_available(options.bind, first)) return first;
    return error::Error("KelMora service port " + std::to_string(first) + " is already in use");
  }
  // The counter is 32 bits wide because a 16-bit one would wrap from 65535 to 0 and never end the
  // loop. With 5000 and 5001 taken, a request for 5000 gives 5002.
  for (std::uint32_t port = first; port <= 65535; ++port)
    if (port_available(options.bind, static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
  return error::Error("No available KelMora service port at or above " + std::to_string(first));
}

ServiceMetadata new_service_metadata(const ServiceLaunchOptions& options, const SupervisedLaunch& launch,
                                     std::uint32_t pid, const fs::path& project_root) {
  ServiceMetadata record;
  record.project_root = project_root;
  record.pid = pid;
  record.http_url = "http://127.0.0.1:" + std::to_string(launch.port);
  record.port = launch.port;
  record.bind = options.bind;
  record.advertise_host = options.advertise_host;
  record.client_root = options.client_root;
  record.access_token = launch.access_token;
  record.pairing_code = launch.pairing_code;
  record.binary_path = launch.executable;
  record.started_at = service::now_secs();
  record.log_path = service::service_log_path();
  record.video_codec = std::string(name(options.video_codec));
  record.android_gpu = std::string(name(options.android_gpu));
  record.low_latency = options.low_latency;
  record.realtime_stream = realtime_requested(options);
  record.stream_quality_profile = options.stream_quality;
  record.local_stream_fps = options.local_stream_fps;
  record.environment = service::recorded_settings(options.environment);
  // Pids are reused, so the start time is stored to tell this process from a later one with the
  // same number. The process must therefore be spawned before its record is built.
  record.process_start = platform::process_start_time(pid);
  return record;
}

namespace {

// Turns a recorded name back into its enum value by exact match. A missing or unknown name gives
// none, and the callers below then keep the value that was asked for.
template <class E>
std::optional<E> value_named(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  for (const auto& member : cli::value_set<E>())
    if (member.possible.name == *text) return member.value;
  return std::nullopt;
}

}  // namespace

// An option counts as not given when it equals its default, and then takes the recorded value.
// With a default port of 5000 and 6000 on record, asking for 5000 gives 6000, while asking for
// 7000 keeps 7000. auto_port stays as asked.
ServiceLaunchOptions with_recorded_options(const ServiceMetadata& record, ServiceLaunchOptions asked,
                                           const ServiceLaunchOptions& defaults) {
  if (asked.port == defaults.port) asked.port = record.port;
  if (asked.bind == defaults.bind) asked.bind = record.bind;
  if (asked.advertise_host == defaults.advertise_host) asked.advertise_host = record.advertise_host;
  if (asked.client_root == defaults.client_root) asked.client_root = record.client_root;
  if (asked.video_codec == defaults.video_codec)
    asked.video_codec = value_named<cli::VideoCodecMode>(record.video_codec).value_or(asked.video_codec);
  if (asked.android_gpu == defaults.android_gpu)
    asked.android_gpu = value_named<cli::AndroidGpuMode>(record.android_gpu).value_or(asked.android_gpu);
  if (asked.low_latency == defaults.low_latency) asked.low_latency = record.low_latency;
  if (asked.stream_quality == defaults.stream_quality) {
    asked.stream_quality = record.stream_quality_profile;
    // The flag follows the record only together with the profile. A profile that was asked for
    // makes realtime_requested true whatever the flag says.
    if (asked.realtime_stream == defaults.realtime_stream) asked.realtime_stream = record.realtime_stream;
  }
  if (asked.local_stream_fps == defaults.local_stream_fps) asked.local_stream_fps = record.local_stream_fps;
  if (asked.environment == defaults.environment) asked.environment = record.environment;
  return asked;
}

// The port is a parameter because choose_detached_port may have settled on one other than
// options.port. Words are joined by spaces without quoting, so the text is for reading and cannot
// be split back into arguments reliably.
std::string launch_options_text(const ServiceLaunchOptions& options, std::uint16_t port) {
  std::vector<std::string> words = {"--port", std::to_string(port), "--bind", options.bind.to_string(),
                                    "--video-codec", std::string(name(options.video_codec)), "--android-gpu",
                                    std::string(name(options.android_gpu))};
  if (options.low_latency) words.emplace_back("--low-latency");
  append_option(words, "--stream-quality", options.stream_quality);
  append_option(words, "--local-stream-fps", options.local_stream_fps);
  append_option(words, "--advertise-host", options.advertise_host);
  if (options.client_root) append_option(words, "--client-root", path_text(*options.client_root));
  for (const auto& [setting, value] : service::recorded_settings(options.environment))
    words.push_back(setting + "=" + value);
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

bool port_available(const net::IpAddress& bind, std::uint16_t port) {
  if (bind.is_unspecified() && !transport::can_listen(net::IpAddress::loopback_v4(), port)) return false;
  return transport::can_listen(bind, port);
}

bool service_matches_launch_options(const ServiceMetadata& metadata, const ServiceLaunchOptions& options) {
  const std::uint16_t wanted = raised_port(options.port);
  // A higher port matches only while auto_port still has a reason to move past the wanted one. For
  // a wanted 5000 and a service on 5002, the record matches while 5000 is taken and stops matching
  // once it is free; 5001 is not tested. The probe stands last, so it runs only when the cheaper
  // tests have not decided.
  bool port = metadata.port == wanted ||
              (metadata.port > wanted && options.auto_port && !port_available(options.bind, wanted));
  // Equal presence is tested first, so a recorded root guarantees that the asked one can be
  // dereferenced too.
  bool client_root = metadata.client_root.has_value() == options.client_root.has_value() &&
                     (!metadata.client_root || service::same_path(*metadata.client_root, *options.client_root));
  return port && metadata.bind == options.bind && metadata.advertise_host == options.advertise_host && client_root &&
         metadata.video_codec == name(options.video_codec) && metadata.android_gpu == name(options.android_gpu) &&
         metadata.low_latency == options.low_latency && metadata.realtime_stream == realtime_requested(options) &&
         metadata.stream_quality_profile == options.stream_quality &&
         metadata.local_stream_fps == options.local_stream_fps;
}

error::Result<bool> service_binary_matches_current(const fs::path& binary_path) {
  auto current = service::current_kelmora_executable_path();
  if (!current.ok()) return std::move(current).error();
  if (service::same_path(binary_path, *current)) return true;
  std::error_code ec;
  // Resolving links lets a service started through a symlink count as the same binary. canonical
  // fails for a file that no longer exists, so a removed binary counts as different and not as an
  // error.
  auto recorded = fs::canonical(binary_path, ec);
  if (ec) return false;
  auto running = fs::canonical(*current, ec);
  if (ec) return false;
  return recorded == running;
}

// Puts launchd's service into the common record form, with 0 for the unknown pid and the time of
// this call as started_at. ensure_service uses only the port, yet a missing access token still
// fails its whole call.
error::Result<ServiceMetadata> metadata_from_launch_agent(service::ServiceInstallResult active) {
  auto project_root = service::project_root();
  if (!project_root.ok()) return std::move(project_root).error();
  if (!active.access_token) return error::Error("KelMora service did not publish an access token");
  ServiceMetadata record;
  record.project_root = *project_root;
  record.pid = 0;
  record.http_url = "http://127.0.0.1:" + std::to_string(active.port);
  record.port = active.port;
  record.bind = active.bind;
  record.advertise_host = std::move(active.advertise_host);
  record.access_token = std::move(*active.access_token);
  record.pairing_code = std::move(active.pairing_code);
  record.binary_path = std::move(active.executable);
  record.started_at = service::now_secs();
  record.log_path = std::move(active.stdout_log);
  record.realtime_stream = true;
  return record;
}

// Polls on a steady clock, so a change of wall time does not alter the 15 seconds. The deadline is
// tested before each probe, so one begun just in time may still succeed after it.
error::Status wait_for_service(const ServiceMetadata& metadata) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return error::Error("Timed out waiting for KelMora service at " + metadata.http_url);
    if (service_answers_health(metadata.http_url)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

error::Status print_service_start_result(const ServiceMetadata& metadata, bool started) {
  nlohmann::json out = {{"ok", true},
                        {"projectRoot", path_text(metadata.project_root)},
                        {"pid", metadata.pid},
                        {"url", metadata.http_url},
                        {"pairingCode", nullptr},
                        {"started", started}};
  // The key is present as null when there is no code, so readers can rely on it. The access token
  // is not printed.
  if (metadata.pairing_code) out["pairingCode"] = *metadata.pairing_code;
  service_client::println_json(out);
  return {};
}

// Makes up to three probes, so that one missed answer does not get a working service replaced.
// There is no sleep after the last, so a dead service costs 500 ms of sleeping plus the probes.
bool service_answers_health_in_tries(const std::string& url) {
  for (int attempt = 0;; ++attempt) {
    if (service_answers_health(url)) return true;
    if (attempt == 2) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

namespace {

// `any_answering`: a recorded service that answers is reused whatever its options.
error::Result<SingletonServiceStatus> ensure_service(ServiceLaunchOptions options, bool any_answering) {
  auto recorded = service::read_service_metadata();
  std::optional<ServiceMetadata> existing;
  // An unreadable record counts as none, which leads to a fresh start instead of an error.
  if (recorded.ok()) existing = std::move(*recorded);
  bool alive = false, same_binary = false;
  if (existing) {
    alive = service_answers_health_in_tries(existing->http_url);
    // This comes before the binary check, so even a service of another binary is returned here.
    if (alive && any_answering) return SingletonServiceStatus{std::move(*existing), false};
    auto same = service_binary_matches_current(existing->binary_path);
    if (!same.ok()) return std::move(same).error();
    same_binary = *same;
    // The reuse does not depend on the LaunchAgent, so launchd is asked only when the recorded
    // service is not the answer: the common second start spawns nothing.
    if (alive && same_binary && service_matches_launch_options(*existing, options))
      return SingletonServiceStatus{std::move(*existing), false};
  }

  auto agent = service::active();
  if (!agent.ok()) return std::move(agent).error();
  std::optional<std::uint16_t> agent_port;
  if (*agent) {
    auto record = metadata_from_launch_agent(**agent);
    if (!record.ok()) return std::move(record).error();
    agent_port = record->port;
  }
  if (existing) {
    // A service on the agent's port stays. One that is silent, or that answers from this binary
    // with other options, is stopped and its record removed. One answering from another binary
    // keeps running, though the new record will replace its entry; if it holds the wanted port,
    // the new service can start only with auto_port.
    if (agent_port && *agent_port == existing->port) {
      // The LaunchAgent's own service: left alone.
    } else if (!alive || same_binary) {
      // A record that outlived its service names a pid that may be anyone's by now: it is
      // signalled only while it is still the recorded service.
      (void)terminate_recorded_service(*existing, service::service_metadata_path());
      std::error_code ec;
      fs::remove(service::service_metadata_path(), ec);
    } else {
      logging::warn(kSingletonTarget,
                    "Keeping existing KelMora service on its port because it was started by another binary "
                    "existing={}",
                    existing->binary_path.string());
    }
  }

  auto project_root = service::project_root();
  if (!project_root.ok()) return std::move(project_root).error();
  SupervisedLaunch launch;
  launch.metadata_path = service::service_metadata_path();
  const fs::path log = service::service_log_path();
  auto port = choose_detached_port(options);
  if (!port.ok()) return std::move(port).error();
  launch.port = *port;
  // Each start gets new credentials. Restarts by the supervisor keep them, since every child
  // inherits the same environment.
  auto token = auth::generate_access_token();
  if (!token.ok()) return std::move(token).error();
  launch.access_token = std::move(*token);
  auto code = auth::generate_pairing_code();
  if (!code.ok()) return std::move(code).error();
  launch.pairing_code = std::move(*code);
  auto executable = service::current_kelmora_executable_path();
  if (!executable.ok()) return std::move(executable).error();
  launch.executable = std::move(*executable);

  auto command = supervisor_command(launch, options);
  if (!command.ok()) return std::move(command).error();
  auto pid = spawn_supervisor(*command, log);
  if (!pid.ok()) return std::move(pid).error();

  // Recorded before the health wait, so another run starting meanwhile can find and probe this
  // service.
  ServiceMetadata record = new_service_metadata(options, launch, *pid, *project_root);
  KELMORA_TRY_CONTEXT(service::write_service_metadata(record),
                     "record the KelMora service started as process " + std::to_string(*pid));
  // On a timeout, termination is tried through the supervisor's pid. Its result is dropped so that
  // the caller sees the timeout as the cause.
  if (auto waited = wait_for_service(record); !waited.ok()) {
    (void)terminate_service_metadata(*pid);
    return std::move(waited).error();
  }
  // The user's service changed: said in one line, so that a command's answers from another
  // service (another inventory, other settings) do not come in silence.
  if (existing && !alive)
    std::fprintf(stderr, "kelmora: the KelMora service recorded at %s (pid %u) was gone; started another at %s (pid %u) with %s\n",
                 existing->http_url.c_str(), existing->pid, record.http_url.c_str(), record.pid,
                 launch_options_text(options, launch.port).c_str());
  return SingletonServiceStatus{std::move(record), true};
}

}  // namespace

error::Result<SingletonServiceStatus> ensure_singleton_service_with_status(ServiceLaunchOptions options) {
  return ensure_service(std::move(options), false);
}

// The options matter here only if no recorded service answers and a new one has to be started.
error::Result<SingletonServiceStatus> ensure_answering_service(ServiceLaunchOptions options) {
  return ensure_service(std::move(options), true);
}

// Reads the pid that the supervisor script gives each child, and none when it is unset. 0 is
// refused because it names no single process; to kill it means the caller's whole group.
std::optional<std::uint32_t> supervised_service_metadata_pid() {
  auto text = env::get_utf8("KELMORA_SERVICE_METADATA_PID");
  if (!text) return std::nullopt;
  auto pid = text::parse_decimal<std::uint32_t>(*text);
  if (!pid.ok() || pid.value == 0) return std::nullopt;
  return pid.value;
}

}  // namespace kelmora::lifecycle

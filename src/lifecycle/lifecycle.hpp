#pragma once
// The background service's lifecycle as the command line drives it: the one detached service
// under its restarting supervisor, found again through the service metadata file; the per-user
// launchd job (the LaunchAgent) as the alternative; stopping services by process group; and the
// `service` commands built on both. Everything runs synchronously on the caller's thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/value_sets.hpp"
#include "error/result.hpp"
#include "service/installed_job.hpp"
#include "net/ip_address.hpp"
#include "service/metadata.hpp"

namespace kelmora::lifecycle {

using service::InstalledJob;
using service::ServiceMetadata;

//! The launch options of the LaunchAgent service.
struct ServiceOptions {
  std::uint16_t port = 4310;
  net::IpAddress bind = net::IpAddress::loopback_v4();
  std::optional<std::string> advertise_host;
  std::optional<std::filesystem::path> client_root;  //!< none: the default client root
  cli::VideoCodecMode video_codec = cli::VideoCodecMode::Auto;
  cli::AndroidGpuMode android_gpu = cli::AndroidGpuMode::Host;
  bool low_latency = false;
  std::optional<std::string> stream_quality;  //!< profile id
  std::optional<std::uint32_t> local_stream_fps;
  std::optional<std::string> access_token;
  std::optional<std::string> pairing_code;

  bool operator==(const ServiceOptions&) const = default;
};

//! Credentials read back from an installed job.
struct ServiceCredentials {
  std::optional<std::string> access_token;
  std::optional<std::string> pairing_code;
};

//! An installed or running LaunchAgent job. Holds no process id.
struct ServiceInstallResult {
  std::string label;
  std::filesystem::path plist_path;
  std::filesystem::path executable;
  std::filesystem::path stdout_log;
  std::filesystem::path stderr_log;
  std::optional<std::string> advertise_host;
  std::optional<std::string> access_token;
  std::optional<std::string> pairing_code;
  std::uint16_t port = 4310;
  net::IpAddress bind = net::IpAddress::loopback_v4();  //!< the job's `--bind`
  bool reused = false;  //!< the job was running already

  bool operator==(const ServiceInstallResult&) const = default;
};

//! The running job (launchd reports a pid and the property list has ProgramArguments), with
//! `reused` true; none otherwise. Fails when `launchctl`/`id` or the property list cannot be used.
error::Result<std::optional<ServiceInstallResult>> active();

//! Installs and bootstraps the job from `options` (credentials as given), `reused` false.
error::Result<ServiceInstallResult> install(ServiceOptions options);

//! Keeps the installed credentials (or makes new ones) when `options` holds none, reuses a
//! running job whose arguments match, else installs. Prints nothing.
error::Result<ServiceInstallResult> pair(ServiceOptions options);

//! `service on`: as `pair`, then prints the install result as JSON.
error::Status enable(ServiceOptions options);

//! `service restart` while the job runs: keeps the credentials, always reinstalls, prints.
error::Status restart(ServiceOptions options);

//! `service reset`: a new token unless given, always a new pairing code; installs, prints.
error::Status reset(ServiceOptions options);

//! `service off`: stops the job, deletes its property list, prints {ok, plist, service}.
error::Status disable();

//! Stops the job and deletes its property list; the pids it signalled.
error::Result<std::vector<std::uint32_t>> kill_installed();

//! The `--port` of the installed property list; none when nothing is installed or the value
//! is not a port.
error::Result<std::optional<std::uint16_t>> installed_port();

//! Fills absent credentials of `options` from the installed property list, else fresh ones.
void preserve_or_create_credentials(ServiceOptions& options);

//! Prints {ok, plist, port, service, stderrLog, stdoutLog}.
error::Status print_install_result(const ServiceInstallResult& result);

//! The start request of a detached service.
struct ServiceLaunchOptions {
  std::optional<std::string> advertise_host;
  std::optional<std::filesystem::path> client_root;
  std::optional<std::string> stream_quality;  //!< profile id
  std::optional<std::uint32_t> local_stream_fps;
  std::uint16_t port = 4310;  //!< raised to at least 1024 before use
  net::IpAddress bind = net::IpAddress::loopback_v4();
  bool low_latency = false;
  bool realtime_stream = false;  //!< realtime streaming even without a profile
  bool auto_port = false;        //!< a taken port gives way to the next free one above it
  cli::VideoCodecMode video_codec = cli::VideoCodecMode::Auto;
  cli::AndroidGpuMode android_gpu = cli::AndroidGpuMode::Host;
  //! Settings the service gets in place of this process's own (see `service::kRecordedSettings`).
  service::Settings environment;

  bool operator==(const ServiceLaunchOptions&) const = default;
};

//! `asked`, with every field that still has its value of `defaults` taken from the record where
//! the record says it: what a service started in place of a recorded one that has gone runs with.
ServiceLaunchOptions with_recorded_options(const ServiceMetadata& record, ServiceLaunchOptions asked,
                                           const ServiceLaunchOptions& defaults);

//! The options as a service command line shows them, and the settings given: "--port 4310 --bind
//! 127.0.0.1 … ANDROID_HOME=/sdk".
std::string launch_options_text(const ServiceLaunchOptions& options, std::uint16_t port);

//! What `ensure_singleton_service_with_status` found or started.
struct SingletonServiceStatus {
  ServiceMetadata metadata;
  bool started = false;  //!< false: a running service was reused
};

//! Reuses the healthy detached service of the same executable and options, else replaces the
//! recorded one (leaving another executable's healthy service alone), starts the supervisor,
//! records the new service and waits for its health.
error::Result<SingletonServiceStatus> ensure_singleton_service_with_status(ServiceLaunchOptions options);

//! For commands that need a service, whatever its options: the recorded service whenever it
//! answers, never terminated; otherwise as `ensure_singleton_service_with_status`.
//!
//! Both say on standard error, in one line, when they start a service in place of a recorded one
//! that has gone: which one was gone, which one was started and with which options.
error::Result<SingletonServiceStatus> ensure_answering_service(ServiceLaunchOptions options);

//! Whether the service at `url` answers its health route in one of three tries 250 ms apart:
//! one failed probe (a service busy or restarting for a moment) does not make it silent.
bool service_answers_health_in_tries(const std::string& url);

//! Whether a recorded service was started with these options.
bool service_matches_launch_options(const ServiceMetadata& metadata, const ServiceLaunchOptions& options);

//! Whether a listener could bind `bind:port` now (and 127.0.0.1:port for an unspecified bind).
bool port_available(const net::IpAddress& bind, std::uint16_t port);

//! Whether `binary_path` names the running executable; fails only when that cannot be resolved.
error::Result<bool> service_binary_matches_current(const std::filesystem::path& binary_path);

//! The metadata that an installed or active job's arguments describe.
error::Result<ServiceMetadata> metadata_from_launch_agent(ServiceInstallResult active);

//! Polls GET /api/health every 50 ms for up to 15 s: "Timed out waiting for KelMora service at {}".
error::Status wait_for_service(const ServiceMetadata& metadata);

//! The LaunchAgent options of a detached start request (no credentials).
ServiceOptions service_options_from(const ServiceLaunchOptions& options);

//! `service restart` without an active job: stops the recorded service, starts anew, prints.
error::Status restart_detached_service(ServiceLaunchOptions options);

//! The given port, else the installed job's, else the recorded service's, else 4310.
error::Result<std::uint16_t> service_restart_port(std::optional<std::uint16_t> port);

//! Prints {ok, pairingCode, pid, projectRoot, started, url}.
error::Status print_service_start_result(const ServiceMetadata& metadata, bool started);

//! `service status`.
error::Status service_status();

//! `service stop`: a record whose pid is no longer its service is dropped with
//! {ok, running: false, stalePid} and nothing is signalled.
error::Status stop_project_service();

//! `kill`, `killall`, `service kill`, `service killall`.
error::Status kill_all_services();

//! Stops workspace service processes that no live record accounts for; failures are logged.
void cleanup_orphaned_workspace_services_for_root();

//! TERM to the group and the process, polls every 50 ms up to `term_wait`, then KILL and polls
//! up to `kill_wait`; whether the process still exists. Refuses pid 0, 1, the caller's own pid
//! and the caller's process group (treated as gone, with a warning).
bool terminate_process_group_with_kill_timeout(std::uint32_t pid, std::chrono::nanoseconds term_wait,
                                               std::chrono::nanoseconds kill_wait);

//! Ends the group of a supervisor this process has just started (5 s, 2 s) and deletes the global
//! service.json. Never fails. A pid read from a record goes through `terminate_recorded_service`
//! (process_control.hpp), which first makes sure it is still the recorded service.
error::Status terminate_service_metadata(std::uint32_t pid);

//! `kill -0 pid` succeeds.
bool process_exists(std::uint32_t pid);
//! `kill -SIGNAL pid`, outcome ignored.
void signal_process(std::uint32_t pid, std::string_view signal);
//! `kill -SIGNAL -- -pid`, outcome ignored.
void signal_process_group(std::uint32_t pid, std::string_view signal);

//! The pid in KELMORA_SERVICE_METADATA_PID: unsigned decimal above zero, one leading "+".
std::optional<std::uint32_t> supervised_service_metadata_pid();

}  // namespace kelmora::lifecycle

namespace kelmora::service {
// The LaunchAgent job's commands and the signal primitives are named service::… by their callers.
using lifecycle::active;
using lifecycle::disable;
using lifecycle::enable;
using lifecycle::install;
using lifecycle::installed_port;
using lifecycle::kill_installed;
using lifecycle::pair;
using lifecycle::preserve_or_create_credentials;
using lifecycle::print_install_result;
using lifecycle::process_exists;
using lifecycle::reset;
using lifecycle::restart;
using lifecycle::ServiceCredentials;
using lifecycle::ServiceInstallResult;
using lifecycle::signal_process;
using lifecycle::signal_process_group;
}  // namespace kelmora::service

/*
 * Installs, inspects and removes the service as a per-user launchd job, driving `launchctl` as a
 * child process. The job's plist is the lasting state: installing writes and loads it, and later
 * calls read the port, credentials and other options back from it. `pair` keeps a running job
 * whose settings match and otherwise installs, while `restart` and `reset` install without that
 * check. Installing unloads the old job, then chooses a port, writes the plist and bootstraps it,
 * in that order.
 */
#include "lifecycle/launch_agent.hpp"

#include <sys/stat.h>
#include <nlohmann/json.hpp>


#include "auth/token.hpp"
#include "env/settings.hpp"
#include "lifecycle/common.hpp"
#include "lifecycle/process_control.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "paths/search_path.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "service_client/http_client.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"

namespace kelmora::lifecycle {
namespace fs = std::filesystem;
using service::argument_value;
using service::current_kelmora_executable_path;
using service::default_client_root;
using service::installed_job;
using service::installed_job_from_plist;
using service::kAccessTokenSetting;
using service::kPairingCodeSetting;
using service::kServiceLabel;
using service::parse_port_text;
using service::plist_path_for_label;
using service::write_record_file;

namespace {

// Follows symbolic links, and a failing `stat` for whatever reason counts as absent.
bool file_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}


// An error means that the program could not be run. A run that ended badly is still a result, so
// callers must also look at `success()`.
error::Result<process::Output> launchctl(std::vector<std::string> args) {
  return process::run(launchctl_program(), args);
}

//! `path` and its missing parents; the file system's reason on failure.
error::Status make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return error::system_error(ec.value());
  return {};
}

struct JobPaths {
  fs::path plist;
  fs::path stdout_log;
  fs::path stderr_log;
};

// The single source of the plist and log locations, so that `install`, `active` and the reuse path
// report the same ones.
error::Result<JobPaths> job_paths() {
  auto plist = plist_path_for_label(kServiceLabel);
  if (!plist.ok()) return std::move(plist).error();
  auto logs = log_dir();
  if (!logs.ok()) return std::move(logs).error();
  return JobPaths{*plist, *logs / "kelmora.log", *logs / "kelmora.err.log"};
}

// The fields are filled by position, so this list must keep the order in which
// ServiceInstallResult declares them.
ServiceInstallResult result_for(const JobPaths& paths, fs::path executable, const ServiceOptions& options,
                                bool reused) {
  return ServiceInstallResult{std::string(kServiceLabel), paths.plist,          std::move(executable),
                              paths.stdout_log,           paths.stderr_log,     options.advertise_host,
                              options.access_token,       options.pairing_code, options.port,
                              options.bind,               reused};
}

// Uses the same fallback as `install`, so an omitted client root is compared as the default one
// when a running job is matched.
error::Result<std::string> client_root_text(const ServiceOptions& options) {
  if (options.client_root) return path_text(*options.client_root);
  auto root = default_client_root();
  if (!root.ok()) return std::move(root).error();
  return path_text(*root);
}

// Has no failure of its own to report; the status lets commands end with `return print_json(...)`.
error::Status print_json(const nlohmann::json& value) {
  service_client::println_json(value);
  return {};
}

// The installed job when launchd reports its process running; none otherwise.
error::Result<std::optional<InstalledJob>> running_job() {
  auto domain = launchctl_domain();
  if (!domain.ok()) return std::move(domain).error();
  // No pid is an ordinary empty answer, not an error. The plist is read only once launchd has
  // named a process, so a leftover plist alone does not count as a running job.
  if (!launchagent_pid(*domain, kServiceLabel)) return std::optional<InstalledJob>();
  auto plist = plist_path_for_label(kServiceLabel);
  if (!plist.ok()) return std::move(plist).error();
  return installed_job_from_plist(*plist);
}

}  // namespace

// The search path comes first, so a `launchctl` found there takes the place of the one in /bin.
std::string launchctl_program() {
  if (auto found = paths::find_on_search_path("launchctl")) return *found;
  return platform::host_path("/bin/launchctl").string();
}

error::Result<std::string> launchctl_domain() {
  process::RunOptions options;
  options.search_path = true;
  auto out = process::run("id", {"-u"}, options);
  if (!out.ok()) return std::move(out).error().context("run `id -u`");
  if (!out->success()) return error::Error("`id -u` failed");
  if (!text::is_valid_utf8(out->stdout_text))
    return error::Error("stream did not contain valid UTF-8").context("parse uid as utf-8");
  // The output ends in a newline that must not get into the domain: `501\n` becomes `gui/501`.
  auto uid = text::trim_unicode(out->stdout_text);
  if (uid.empty()) return error::Error("`id -u` returned an empty uid");
  return "gui/" + std::string(uid);
}

// Runs a subcommand with exactly two arguments and makes a bad exit an error that carries the
// trimmed stderr text, or `unknown error` when there is none.
error::Status run_launchctl(std::string_view a, std::string_view b, std::string_view c) {
  auto out = launchctl({std::string(a), std::string(b), std::string(c)});
  if (!out.ok()) return std::move(out).error().context("run launchctl");
  if (out->success()) return {};
  auto err = std::string(text::trim_unicode(text::utf8_lossy(out->stderr_text)));
  if (err.empty()) err = "unknown error";
  return error::Error("launchctl " + std::string(a) + " " + std::string(b) + " " + std::string(c) + " failed: " + err);
}

// Takes the first line that reads `pid = ` and a decimal number once trimmed, so an indented `pid
// = 812` gives 812. A pid line whose number does not parse is passed over.
std::optional<std::uint32_t> pid_from_launchctl_print(std::string_view output) {
  std::string decoded = text::utf8_lossy(output);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (!line.starts_with("pid = ")) continue;
    // 6 is the length of `pid = `.
    auto value = text::trim_unicode(line.substr(6));
    if (auto pid = text::parse_decimal<std::uint32_t>(value); pid.ok()) return pid.value;
  }
  return std::nullopt;
}

// A failed run, a bad exit and output without a pid all give an empty result, so callers cannot
// tell a job that is not loaded from one that is loaded but idle.
std::optional<std::uint32_t> launchagent_pid(std::string_view domain, std::string_view label) {
  auto out = launchctl({"print", std::string(domain) + "/" + std::string(label)});
  if (!out.ok() || !out->success()) return std::nullopt;
  return pid_from_launchctl_print(out->stdout_text);
}

error::Result<std::vector<std::uint32_t>> unload_existing_services(std::string_view domain) {
  auto plist = plist_path_for_label(kServiceLabel);
  if (!plist.ok()) return std::move(plist).error();
  // Asked before the bootout, because afterwards launchd no longer has the job to report on.
  auto pid = launchagent_pid(domain, kServiceLabel);
  // The loader's answer is checked like a record's, before the job is booted out: only the job's
  // own service is ended.
  std::optional<SignalTarget> target;
  // Stays empty when there is no pid or the process is not accepted as the service; then the job
  // is still booted out, but no process is signalled.
  if (pid) target = service_process_target(*pid, "launch-agent");
  (void)launchctl({"bootout", std::string(domain) + "/" + std::string(kServiceLabel)});
  // A second bootout by file, after the one by label. Both results are dropped, since having
  // nothing to unload is a normal case.
  if (file_exists(*plist)) (void)launchctl({"bootout", std::string(domain), path_text(*plist)});
  std::vector<std::uint32_t> pids;
  if (!target) return pids;
  // Asked again: the loader has usually ended it, and its pid may be another's by now.
  if (auto still = service_process_target(*pid, "launch-agent"))
    (void)terminate_target(*still, std::chrono::milliseconds(750), std::chrono::milliseconds(500));
  // Listed even when launchd had already ended the process, so the result names the service that
  // was found, at most one pid.
  pids.push_back(*pid);
  return pids;
}

// The plist is deleted only after unloading, which passes its path to `launchctl` while the file
// exists.
error::Result<std::vector<std::uint32_t>> kill_installed() {
  auto domain = launchctl_domain();
  if (!domain.ok()) return std::move(domain).error();
  auto pids = unload_existing_services(*domain);
  if (!pids.ok()) return pids;
  auto plist = plist_path_for_label(kServiceLabel);
  if (!plist.ok()) return std::move(plist).error();
  std::error_code ec;
  // `remove` returns false without an error code when the file has vanished since the check, and
  // that is no failure.
  if (file_exists(*plist) && !fs::remove(*plist, ec) && ec)
    return error::system_error(ec.value(), "remove " + plist->string());
  return pids;
}

// Directories, client root, executable and domain are settled before anything is unloaded, so a
// failure in one of them leaves a running service alone. `options` is a copy because the port in
// it is replaced.
error::Result<ServiceInstallResult> install(ServiceOptions options) {
  auto paths = job_paths();
  if (!paths.ok()) return std::move(paths).error();
  fs::path agents = paths->plist.parent_path();
  if (agents.empty()) return error::Error("resolve LaunchAgents directory");
  KELMORA_TRY_CONTEXT(make_directories(agents), "create LaunchAgents directory " + agents.string());
  const fs::path logs = paths->stdout_log.parent_path();
  KELMORA_TRY_CONTEXT(make_directories(logs), "create log directory " + logs.string());
  fs::path client_root;
  if (options.client_root) {
    client_root = *options.client_root;
  } else {
    auto root = default_client_root();
    if (!root.ok()) return std::move(root).error();
    client_root = *root;
  }
  auto executable = current_kelmora_executable_path();
  if (!executable.ok()) return std::move(executable).error();
  auto domain = launchctl_domain();
  if (!domain.ok()) return std::move(domain).error();
  // Comes before the choice of port, so that the old service does not hold on to the port it was
  // using.
  auto unloaded = unload_existing_services(*domain);
  if (!unloaded.ok()) return std::move(unloaded).error();
  auto port = choose_service_port_for_bind(options.port, options.bind);
  if (!port.ok()) return std::move(port).error();
  // Stored back so that the plist and the returned result both name the port actually chosen.
  options.port = *port;
  // Written through a private temporary file: the list carries the credentials.
  auto text = plist_contents(*executable, client_root, paths->stdout_log, paths->stderr_log, options);
  auto written = write_record_file(paths->plist, text);
  if (!written.ok()) return std::move(written).error().context("write " + paths->plist.string());
  // The plist must be in place by now, because `launchctl` loads the job from that path.
  KELMORA_TRY(run_launchctl("bootstrap", *domain, path_text(paths->plist)));
  return result_for(*paths, *executable, options, false);
}

// Rebuilds the result from the arguments and environment in the plist. Only the options that
// `result_for` reads are filled in; the others keep their defaults.
error::Result<std::optional<ServiceInstallResult>> active() {
  auto job = running_job();
  if (!job.ok()) return std::move(job).error();
  if (!*job) return std::optional<ServiceInstallResult>();
  auto paths = job_paths();
  if (!paths.ok()) return std::move(paths).error();
  const auto& args = (*job)->arguments;
  ServiceOptions options;
  auto port_text = argument_value(args, "--port");
  // A missing `--port` and one that does not parse both fall back to 4310.
  options.port = port_text ? parse_port_text(*port_text).value_or(4310) : 4310;
  options.advertise_host = argument_value(args, "--advertise-host");
  // An address that is missing or does not parse leaves the default of ServiceOptions in place.
  if (auto bind_text = argument_value(args, "--bind"))
    if (auto bind = net::IpAddress::parse(*bind_text)) options.bind = *bind;
  auto credentials = credentials_of(**job);
  options.access_token = credentials.access_token;
  options.pairing_code = credentials.pairing_code;
  return std::optional<ServiceInstallResult>(result_for(*paths, installed_executable_path(args), options, true));
}

ServiceCredentials credentials_of(const InstalledJob& job) {
  return {environment_value(job, kAccessTokenSetting), environment_value(job, kPairingCodeSetting)};
}

// Settles the token and the pairing code separately, in this order: the caller's own value, the
// one in `credentials`, a newly generated one. If generating fails, the field stays empty.
void apply_credentials(ServiceOptions& options, const std::optional<ServiceCredentials>& credentials) {
  if (!options.access_token) {
    if (credentials && credentials->access_token) options.access_token = credentials->access_token;
    else if (auto token = auth::generate_access_token(); token.ok()) options.access_token = std::move(*token);
  }
  if (!options.pairing_code) {
    if (credentials && credentials->pairing_code) options.pairing_code = credentials->pairing_code;
    else if (auto code = auth::generate_pairing_code(); code.ok()) options.pairing_code = std::move(*code);
  }
}

void preserve_or_create_credentials(ServiceOptions& options) {
  std::optional<ServiceCredentials> credentials;
  // A job that cannot be read is treated like no job, which leads to new credentials instead of an
  // error.
  if (auto job = installed_job(); job.ok() && *job) credentials = credentials_of(**job);
  apply_credentials(options, credentials);
}

// True only if each compared setting agrees. A required argument missing from the job compares
// unequal, so it counts as a difference.
bool installed_job_matches(const InstalledJob& job, const ServiceOptions& options, const std::string& client_root) {
  const auto& args = job.arguments;
  // Turned into text because the job's arguments are text; without a rate it stays empty.
  std::optional<std::string> fps;
  if (options.local_stream_fps) fps = std::to_string(*options.local_stream_fps);
  bool service_run = false;
  // Looks for `service` directly followed by `run`. Writing the bound as `i + 1 < size` also keeps
  // an empty list from wrapping around.
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    service_run = service_run || (args[i] == "service" && args[i + 1] == "run");
  return argument_value(args, "--port") == std::to_string(options.port) &&
         argument_value(args, "--bind") == options.bind.to_string() &&
         argument_value(args, "--client-root") == client_root &&
         argument_value(args, "--video-codec") == name(options.video_codec) &&
         argument_value(args, "--android-gpu") == name(options.android_gpu) &&
         argument_value(args, "--server-kind") == "launch-agent" && service_run &&
         optional_argument_matches(args, "--advertise-host", options.advertise_host) &&
         optional_argument_matches(args, "--stream-quality", options.stream_quality) &&
         optional_argument_matches(args, "--local-stream-fps", fps) &&
         optional_environment_matches(job, kAccessTokenSetting, options.access_token) &&
         optional_environment_matches(job, kPairingCodeSetting, options.pairing_code) &&
         flag_matches(args, options.low_latency);
}

// An empty result means that no job is running or that its settings differ; in both cases `pair`
// goes on to install.
error::Result<std::optional<ServiceInstallResult>> reuse_running_service_if_matching(const ServiceOptions& options) {
  auto job = running_job();
  if (!job.ok()) return std::move(job).error();
  if (!*job) return std::optional<ServiceInstallResult>();
  auto client_root = client_root_text(options);
  if (!client_root.ok()) return std::move(client_root).error();
  if (!installed_job_matches(**job, options, *client_root)) return std::optional<ServiceInstallResult>();
  auto paths = job_paths();
  if (!paths.ok()) return std::move(paths).error();
  return std::optional<ServiceInstallResult>(
      result_for(*paths, installed_executable_path((*job)->arguments), options, true));
}

// The result also holds the access token and the pairing code, which are left out of the printed
// object.
error::Status print_install_result(const ServiceInstallResult& result) {
  return print_json({{"ok", true},
                     {"plist", path_text(result.plist_path)},
                     {"port", result.port},
                     {"service", result.label},
                     {"stderrLog", path_text(result.stderr_log)},
                     {"stdoutLog", path_text(result.stdout_log)}});
}

error::Result<ServiceInstallResult> pair(ServiceOptions options) {
  // Must come before the comparison: credentials the caller left out are filled in from the
  // installed job, so that they match it. New random ones would differ and force a reinstall.
  preserve_or_create_credentials(options);
  auto reused = reuse_running_service_if_matching(options);
  if (!reused.ok()) return std::move(reused).error();
  if (*reused) return std::move(**reused);
  return install(std::move(options));
}

error::Status enable(ServiceOptions options) {
  auto result = pair(std::move(options));
  if (!result.ok()) return std::move(result).error();
  return print_install_result(*result);
}

// Keeps the installed credentials but skips the reuse check, so even a job with the same settings
// is unloaded and loaded again.
error::Status restart(ServiceOptions options) {
  preserve_or_create_credentials(options);
  auto result = install(std::move(options));
  if (!result.ok()) return std::move(result).error();
  return print_install_result(*result);
}

error::Status reset(ServiceOptions options) {
  options.pairing_code.reset();
  // Passing no credentials keeps the installed ones out, so the pairing code is new. The access
  // token is new too unless the caller supplied one.
  apply_credentials(options, std::nullopt);
  auto result = install(std::move(options));
  if (!result.ok()) return std::move(result).error();
  return print_install_result(*result);
}

// Succeeds with nothing installed as well, since a missing job and a missing plist are not errors.
// The path is looked up for the printed answer.
error::Status disable() {
  auto plist = plist_path_for_label(kServiceLabel);
  if (!plist.ok()) return std::move(plist).error();
  auto killed = kill_installed();
  if (!killed.ok()) return std::move(killed).error();
  return print_json({{"ok", true}, {"plist", path_text(*plist)}, {"service", std::string(kServiceLabel)}});
}

}  // namespace kelmora::lifecycle

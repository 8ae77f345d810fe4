#pragma once
// The LaunchAgent job through `launchctl`: its domain, its process, loading and unloading,
// the credentials kept across reinstalls and the rule that reuses a running job.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "lifecycle/launch_agent_plist.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::lifecycle {

//! "gui/" and the output of `id -u`.
error::Result<std::string> launchctl_domain();

//! `launchctl a b c`: "launchctl {a b c} failed: {stderr}" for a non-zero exit.
error::Status run_launchctl(std::string_view a, std::string_view b, std::string_view c);

//! The first "pid = N" line of `launchctl print domain/label`; none on any failure.
std::optional<std::uint32_t> launchagent_pid(std::string_view domain, std::string_view label);

//! The pid from `launchctl print` output.
std::optional<std::uint32_t> pid_from_launchctl_print(std::string_view output);

//! Boots the job out (by label, then by property list) and ends its process.
error::Result<std::vector<std::uint32_t>> unload_existing_services(std::string_view domain);

//! Fills the absent credentials of `options` from `credentials`, else with new ones.
void apply_credentials(ServiceOptions& options, const std::optional<ServiceCredentials>& credentials);

//! The credentials an installed job carries.
ServiceCredentials credentials_of(const InstalledJob& job);

//! Whether an installed job was made from `options` (client root already resolved).
bool installed_job_matches(const InstalledJob& job, const ServiceOptions& options, const std::string& client_root);

//! The running job when its installed list matches `options`, with `reused` true.
error::Result<std::optional<ServiceInstallResult>> reuse_running_service_if_matching(const ServiceOptions& options);

//! The `launchctl` program: found on PATH, else the platform's /bin/launchctl.
std::string launchctl_program();

}  // namespace kelmora::lifecycle

namespace kelmora::service {
// The LaunchAgent job's parts are named service::… by their callers.
using lifecycle::apply_credentials;
using lifecycle::choose_service_port_for_bind;
using lifecycle::flag_matches;
using lifecycle::installed_arguments;
using lifecycle::installed_arguments_from_plist;
using lifecycle::installed_executable_path;
using lifecycle::launchagent_pid;
using lifecycle::launchctl_domain;
using lifecycle::log_dir;
using lifecycle::optional_argument_matches;
using lifecycle::plist_contents;
using lifecycle::reuse_running_service_if_matching;
using lifecycle::run_launchctl;
using lifecycle::unload_existing_services;
using lifecycle::xml_escape;
}  // namespace kelmora::service

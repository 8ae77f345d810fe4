#pragma once
// The LaunchAgent's property list: the text written for an installation and what is read back
// from an installed one. The job's credentials travel in its EnvironmentVariables (the file is
// readable by its owner only), never on its argument list, which every local user can see.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "service/installed_job.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::lifecycle {

//! "&" first, then "<", ">", '"' and "'" as entities.
std::string xml_escape(std::string_view text);

//! The `service run` argument list of the job, the executable first.
std::vector<std::string> launch_agent_arguments(const std::filesystem::path& executable,
                                                const std::filesystem::path& client_root, const ServiceOptions& options);

//! The job's EnvironmentVariables in file order: ANDROID_HOME, ANDROID_SDK_ROOT, JAVA_HOME and
//! DEVELOPER_DIR of this process when set, valid UTF-8 and not blank; then the credentials.
std::vector<std::pair<std::string, std::string>> launch_agent_environment(const ServiceOptions& options);

//! The whole property list; `options.port` is the chosen port.
std::string plist_contents(const std::filesystem::path& executable, const std::filesystem::path& client_root,
                           const std::filesystem::path& stdout_log, const std::filesystem::path& stderr_log,
                           const ServiceOptions& options);

//! HOME/Library/Logs; "HOME is not set".
error::Result<std::filesystem::path> log_dir();

error::Result<std::optional<std::vector<std::string>>> installed_arguments_from_plist(const std::filesystem::path& path);
//! The service label's installed argument list.
error::Result<std::optional<std::vector<std::string>>> installed_arguments();

//! The first item, or "kelmora" for an empty list.
std::filesystem::path installed_executable_path(const std::vector<std::string>& arguments);
//! With a value: `wanted` equals it; without one: `wanted` is none.
bool optional_argument_matches(const std::vector<std::string>& arguments, std::string_view option,
                               const std::optional<std::string>& wanted);
//! Whether "--low-latency" is on the list exactly when `wanted`.
bool flag_matches(const std::vector<std::string>& arguments, bool wanted);
//! The same test as `optional_argument_matches`, on an EnvironmentVariables entry.
bool optional_environment_matches(const InstalledJob& job, std::string_view name,
                                  const std::optional<std::string>& wanted);

//! The requested port raised to 1024, when a listener can take it on `bind` (and 127.0.0.1
//! first for an unspecified bind); else "KelMora LaunchAgent port {} is already in use".
error::Result<std::uint16_t> choose_service_port_for_bind(std::uint16_t requested, const net::IpAddress& bind);

}  // namespace kelmora::lifecycle

#pragma once
// What the installed LaunchAgent property list says about its job: its argument list and its
// EnvironmentVariables, where the job's credentials travel. Read by the lifecycle and by the
// command line's client, which sends the job's access token to the job's address.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace kelmora::service {

//! The login job's label: its property list is HOME/Library/LaunchAgents/<label>.plist.
inline constexpr std::string_view kServiceLabel = "org.tesselweaver.kelmora";

//! The settings that carry the credentials to the service.
inline constexpr std::string_view kAccessTokenSetting = "KELMORA_ACCESS_TOKEN";
inline constexpr std::string_view kPairingCodeSetting = "KELMORA_PAIRING_CODE";

//! HOME joined with `rest`; "HOME is not set".
error::Result<std::filesystem::path> home_joined(std::string_view rest);
//! HOME/Library/LaunchAgents/<label>.plist; "HOME is not set".
error::Result<std::filesystem::path> plist_path_for_label(std::string_view label);

//! What an installed property list says about its job.
struct InstalledJob {
  std::vector<std::string> arguments;               //!< ProgramArguments' strings, in order
  std::map<std::string, std::string> environment;  //!< EnvironmentVariables' strings
};

//! None for a missing file, a root that is not a dictionary or no ProgramArguments array;
//! "read {path}" over the reader's message for a file that is not a property list.
error::Result<std::optional<InstalledJob>> installed_job_from_plist(const std::filesystem::path& path);
//! The service label's installed job.
error::Result<std::optional<InstalledJob>> installed_job();

//! The trimmed item after the first item equal to `option`; none when it is blank or missing.
std::optional<std::string> argument_value(const std::vector<std::string>& arguments, std::string_view option);
//! The trimmed, not blank value of an EnvironmentVariables entry.
std::optional<std::string> environment_value(const InstalledJob& job, std::string_view name);

//! Unsigned 16-bit decimal, one leading "+" allowed.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace kelmora::service

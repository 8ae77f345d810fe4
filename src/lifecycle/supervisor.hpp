#pragma once
// The detached service's supervisor: `/bin/sh` running a fixed script in a process group of its
// own, which starts `kelmora service run`, restarts it after the restart status 75 or a signal,
// and ends it (exiting 0) when told to stop. The credentials reach the child in its environment.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::lifecycle {

//! The exit status by which the service asks to be started again.
inline constexpr int kServiceRestartStatus = 75;

//! The script text, every line ended by a line feed.
std::string supervisor_script();

//! What the supervisor is started with.
struct SupervisorCommand {
  std::vector<std::string> args;  //!< after "/bin/sh": "-c", script, name, executable, service args
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;  //!< added to ours
};

//! The credentials and port a new service gets.
struct SupervisedLaunch {
  std::filesystem::path executable;
  std::filesystem::path metadata_path;
  std::uint16_t port = 0;
  std::string access_token;
  std::string pairing_code;
};

//! Fails with the profile lookup's error for a stream quality that is not in the table.
error::Result<SupervisorCommand> supervisor_command(const SupervisedLaunch& launch, const ServiceLaunchOptions& options);

//! Opens `log` for appending (creating its directory) and starts the supervisor; its pid.
error::Result<std::uint32_t> spawn_supervisor(const SupervisorCommand& command, const std::filesystem::path& log);

//! R = max(port, 1024); with `auto_port` the first free port from R up, else R when free.
error::Result<std::uint16_t> choose_detached_port(const ServiceLaunchOptions& options);

//! The record of a newly started service.
ServiceMetadata new_service_metadata(const ServiceLaunchOptions& options, const SupervisedLaunch& launch,
                                     std::uint32_t pid, const std::filesystem::path& project_root);

}  // namespace kelmora::lifecycle

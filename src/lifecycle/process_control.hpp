#pragma once
// Finding service processes in the process table and ending them by process group. The
// signal primitives (lifecycle.hpp) run the `kill` tool; they never address pid 0 or 1, the
// caller itself or the caller's own process group.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::lifecycle {

//! A `service run` process of the kill-all scan.
struct ServiceRunProcess {
  std::string metadata_path;
  std::uint32_t pgid = 0;
  bool operator==(const ServiceRunProcess&) const = default;
};

//! A workspace service process of the orphan scan.
struct WorkspaceServiceProcess {
  std::string project_root;
  std::string metadata_path;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  bool operator==(const WorkspaceServiceProcess&) const = default;
};

//! The first whitespace-separated column and the rest from the whitespace after it; none when
//! nothing is left or no whitespace follows the column.
std::optional<std::pair<std::string_view, std::string_view>> take_ps_field(std::string_view line);

//! The text after the first " OPTION " up to the next " --" or the end, trimmed; none when
//! empty or absent.
std::optional<std::string> command_arg_after(std::string_view command, std::string_view option);

//! Unsigned 32-bit decimal, one leading "+" allowed.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

//! Whether a pid may be signalled: not 0 or 1, not this process, not this process's group.
bool signal_target_allowed(std::uint32_t pid);

//! The `ps` columns of the two process scans. Both start with the effective uid, so that
//! processes of other users are never taken for ours.
inline constexpr std::string_view kServiceRunColumns = "uid=,pgid=,command=";
inline constexpr std::string_view kWorkspaceServiceColumns = "uid=,pid=,ppid=,pgid=,command=";

//! Lines of `ps -axo uid=,pgid=,command=` owned by `owner` that are `service run` processes
//! with a metadata path.
std::vector<ServiceRunProcess> parse_service_run_processes(std::string_view ps_output, std::uint32_t owner);

//! Lines of `ps -axo uid=,pid=,ppid=,pgid=,command=` owned by `owner` that are workspace
//! service processes.
std::vector<WorkspaceServiceProcess> parse_workspace_service_processes(std::string_view ps_output,
                                                                        std::uint32_t owner);

//! The processes no record accounts for, one per process group, in table order.
std::vector<WorkspaceServiceProcess> select_orphans(
    const std::vector<WorkspaceServiceProcess>& processes,
    const std::vector<std::pair<std::filesystem::path, service::ServiceMetadata>>& records);

//! `ps` with `columns` ("-axo" form); empty output for a non-zero exit; "list KelMora service
//! processes" when it cannot be started.
error::Result<std::string> list_processes(std::string_view columns);

//! The workspace records that can be read: regular files owned by this user that parse.
std::vector<std::pair<std::filesystem::path, service::ServiceMetadata>> readable_workspace_records(
    const std::vector<std::filesystem::path>& paths);

//! The orphan scan: terminates orphans (250 ms, 250 ms) and returns them.
error::Result<std::vector<WorkspaceServiceProcess>> cleanup_orphaned_workspace_services();

}  // namespace kelmora::lifecycle

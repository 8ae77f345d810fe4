#pragma once
// Finding service processes in the process table and ending them by process group. The
// signal primitives (lifecycle.hpp) run the `kill` tool; they never address pid 0 or 1, the
// caller itself or the caller's own process group.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "platform/process_table.hpp"

namespace kelmora::lifecycle {

//! A `service run` process of the kill-all scan.
struct ServiceRunProcess {
  std::string metadata_path;
  std::uint32_t pid = 0;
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
inline constexpr std::string_view kServiceRunColumns = "uid=,pid=,pgid=,command=";
inline constexpr std::string_view kWorkspaceServiceColumns = "uid=,pid=,ppid=,pgid=,command=";

//! Lines of `ps -axo uid=,pid=,pgid=,command=` owned by `owner` that are `service run` processes
//! with a metadata path.
std::vector<ServiceRunProcess> parse_service_run_processes(std::string_view ps_output, std::uint32_t owner);

//! Lines of `ps -axo uid=,pid=,ppid=,pgid=,command=` owned by `owner` that are workspace
//! service processes.
std::vector<WorkspaceServiceProcess> parse_workspace_service_processes(std::string_view ps_output,
                                                                        std::uint32_t owner);

//! The argument vector of a KelMora service process as its process table shows it.
struct ServiceProcessArguments {
  bool supervisor = false;     //!< the supervisor script running the service command line
  std::string executable;      //!< the program the service command line runs
  std::string metadata_path;   //!< the value of its `--metadata-path`; empty when it has none
  std::string server_kind;     //!< the value of its `--server-kind`; empty when it has none
};

//! `PROGRAM service run OPTIONS…`, or the supervisor (`/bin/sh -c SCRIPT kelmora-supervisor`
//! followed by such a command line, SCRIPT being `supervisor_script()`); none for anything else.
//! Option values are whole arguments, so a value with blanks or dashes reads as it was given.
std::optional<ServiceProcessArguments> service_process_arguments(const std::vector<std::string>& arguments);

//! Whether `identity` still names the service that `record` (read from `record_path`) describes:
//! a process of `uid`, started at the record's `processStart` (a record without one: no later than
//! it was written, with a minute's slack for the clock's steps), running the recorded executable
//! (also when that file was replaced since) as `service run` or under the supervisor, with a
//! `--metadata-path` that names `record_path`. Every service with a metadata path also writes the
//! standard service.json, so for that record any metadata path is the service's.
bool is_recorded_service(const platform::ProcessIdentity& identity, const service::ServiceMetadata& record,
                         const std::filesystem::path& record_path, std::uint32_t uid);

//! The identity of the recorded service's pid when it is still that service; none otherwise.
std::optional<platform::ProcessIdentity> recorded_service_process(const service::ServiceMetadata& record,
                                                                   const std::filesystem::path& record_path);

//! What to signal to end a process: its group when it leads one of KelMora's own (a service or
//! the supervisor leads it), else the process alone, so that a group it merely belongs to (a
//! shell's, a test runner's) is spared.
struct SignalTarget {
  std::uint32_t id = 0;
  bool group = false;
  bool operator==(const SignalTarget&) const = default;
};
SignalTarget signal_target_for(std::uint32_t pid, const platform::ProcessIdentity& identity);

//! The target of a service process found in the process table: none when `pid` is no longer a
//! service process of this user with a metadata path (with `server_kind` when one is given; the
//! login job's, "launch-agent", has no metadata path).
std::optional<SignalTarget> service_process_target(std::uint32_t pid, std::string_view server_kind = {});

//! Terminates `target` as `terminate_process_group_with_kill_timeout` does, the group only when
//! the target says so; whether the process still exists.
bool terminate_target(const SignalTarget& target, std::chrono::nanoseconds term_wait,
                      std::chrono::nanoseconds kill_wait);

//! Ends the recorded service (5 s, 2 s) when its pid is still that service; whether it was. A
//! pid that another process has taken since is never signalled.
bool terminate_recorded_service(const service::ServiceMetadata& record, const std::filesystem::path& record_path);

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

#pragma once
// The host's process table, in place of the real platform's process-information calls: the
// executable path, the name, the resource usage and the start time of a running process.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::platform {

//! The longest executable path the table gives (the size of the real call's path buffer).
inline constexpr std::size_t kMaxProcessPath = 4096;

//! The executable path of `pid`: its first argument when that is an absolute path of at most
//! kMaxProcessPath bytes (a simulated app runs under its bundle executable's path), else where
//! its executable lies; empty for pid ≤ 0 or a process that is not there.
std::string process_path(std::int64_t pid);

//! The command name of `pid`; empty for pid ≤ 0 or a process that is not there.
std::string process_name(std::int64_t pid);

//! What a process has used so far, as the kernel's resource-usage call gives it.
struct ProcessUsage {
  std::uint64_t user_time_nanos = 0;
  std::uint64_t system_time_nanos = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t footprint_bytes = 0;
  std::uint64_t lifetime_max_footprint_bytes = 0;
  std::uint64_t disk_read_bytes = 0;
  std::uint64_t disk_written_bytes = 0;
};

//! The usage of `pid`, from procfs: user and system time (utime, stime times 1e9 / clock ticks
//! per second), resident size (VmRSS), footprint (RssAnon + VmSwap), lifetime peak (VmHWM) and
//! disk bytes (read_bytes, write_bytes); none when any of them cannot be read.
std::optional<ProcessUsage> process_usage(std::int64_t pid);

//! The process's start time in clock ticks since boot (`stat` field 22).
std::optional<std::uint64_t> process_start_time(std::int64_t pid);

//! Who runs a process and how it was started, as the real platform's process-information and
//! argument calls give it: enough to tell whether a recorded pid still names the process that
//! was recorded or one that has taken its number since.
struct ProcessIdentity {
  std::uint32_t uid = 0;                 //!< effective user
  std::uint32_t pgid = 0;                //!< process group
  std::uint64_t started_at = 0;          //!< whole seconds since the Unix epoch
  std::string executable;                //!< as `process_path` gives it
  std::vector<std::string> arguments;    //!< the argument vector, the first argument included
  std::uint64_t start_ticks = 0;         //!< the start in clock ticks since boot (`process_start_time`)
};

//! The identity of `pid`; none for pid ≤ 0, a process that is not there, one that has exited
//! and waits for its parent, or one without an argument vector (a kernel thread).
std::optional<ProcessIdentity> process_identity(std::int64_t pid);

//! The start in seconds since the epoch from `stat` and the boot time line of /proc/stat.
std::optional<std::uint64_t> process_start_seconds_from_texts(std::string_view stat, std::string_view system_stat,
                                                              long ticks_per_second);

//! The usage in one `stat`, `status` and `io` text, for tests: fields after the command name's
//! closing parenthesis, and "Key: value kB" lines.
std::optional<ProcessUsage> process_usage_from_texts(std::string_view stat, std::string_view status, std::string_view io,
                                                     long ticks_per_second);

}  // namespace kelmora::platform

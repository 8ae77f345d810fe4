#pragma once
// A process's resource usage and start time from procfs, in place of the kernel's
// resource-usage call: CPU time from `stat`, memory from `status`, disk bytes from `io`.
#include <cstdint>
#include <optional>
#include <string_view>

#include "performance/records.hpp"

namespace kelmora::performance {

//! User and system time (utime, stime times 1e9 / clock ticks per second), resident size
//! (VmRSS), footprint (RssAnon + VmSwap), lifetime peak (VmHWM) and disk bytes (read_bytes,
//! write_bytes) of `pid`; none when any of them cannot be read.
std::optional<ResourceUsage> procfs_resource_usage(std::int32_t pid);

//! The process's start time in clock ticks since boot (`stat` field 22).
std::optional<std::uint64_t> procfs_start_time(std::int32_t pid);

//! The parts of one `stat`, `status` and `io` text, for tests: fields after the command name's
//! closing parenthesis, and "Key: value kB" lines.
std::optional<ResourceUsage> resource_usage_from_texts(std::string_view stat, std::string_view status, std::string_view io,
                                                       long ticks_per_second);

}  // namespace kelmora::performance

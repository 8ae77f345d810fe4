#pragma once
// The host process table and the simulator processes in it: `ps` rows, the classification of a
// row (role, names from the bundle's Info.plist) and the choice and order of one simulator's
// processes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "performance/records.hpp"

namespace kelmora::performance {

//! The `ps` columns every table read asks for.
inline constexpr std::string_view kPsColumns = "pid=,ppid=,state=,%cpu=,rss=,command=";

//! One row of `ps -o pid=,ppid=,state=,%cpu=,rss=,command=`; none when the line holds no row.
std::optional<PsProcess> parse_ps_line(std::string_view line);

//! The last path component of the command's first word, or "unknown".
std::string process_name_from_command(std::string_view command);

//! The names of the app or extension bundle that `command` runs from, read from its Info.plist
//! (binary or XML) afresh at every call.
AppMetadata app_metadata_for_command(std::string_view command);

//! The simulator process record of `row`.
PerformanceProcess performance_process(PsProcess row, const std::optional<ForegroundProcess>& foreground);

//! The rows of `table` that belong to simulator `udid`, classified, in table order (the
//! foreground process is not added here, nor is the list sorted).
std::vector<PerformanceProcess> simulator_processes(std::vector<PsProcess> table, std::string_view udid,
                                                    const std::optional<ForegroundProcess>& foreground);

//! Whether the list holds the foreground's process.
bool lists_foreground(const std::vector<PerformanceProcess>& list, const ForegroundProcess& foreground);

//! Foreground first, then by name byte by byte; equal keys keep their order.
void sort_processes(std::vector<PerformanceProcess>& list);

}  // namespace kelmora::performance

#pragma once
// Which log entries a client asked for: by level word, by process name and by free text. The
// recent-log call and the live log stream select with the same test.
#include <string>
#include <vector>

#include "native/log_entry.hpp"

namespace kelmora::native::bridge {

//! Callers fill it with trimmed, non-empty, lower-cased words and a trimmed, lower-cased query;
//! the test compares against lower-cased entry texts and does not normalise these itself.
struct LogFilters {
  std::vector<std::string> levels;     //!< "debug", "info", "error", "default"; empty selects all
  std::vector<std::string> processes;  //!< process names; empty selects all
  std::string query;                   //!< searched in the entry's texts; empty selects all

  bool operator==(const LogFilters&) const = default;
};

//! True when the entry passes the level, process and query parts. A level word other than the
//! four known ones does not restrict the level; "error" also takes faults; "default" takes
//! levels that name none of debug, info, error and fault (the "fault" inside "default" is not
//! a fault, so a Default entry is no error and is a default one). Processes compare whole names with
//! ASCII case ignored. The query is a substring of process, message, subsystem, category and
//! level joined by spaces and lower-cased.
bool log_entry_matches(const LogEntry& entry, const LogFilters& filters);

//! Keeps the matching entries in their order, in the same storage.
void filter_log_entries(std::vector<LogEntry>& entries, const LogFilters& filters);

}  // namespace kelmora::native::bridge

#pragma once
// One simulator log line as the native layer delivers it, read from the list text of
// `zrp_native_recent_logs` and written for clients.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "json/held.hpp"

namespace kelmora::native::bridge {

struct LogEntry {
  std::string timestamp;  //!< the log system's time stamp, unparsed
  std::string level;      //!< message type word, "Default" when the log system gives none
  std::string process;    //!< executable name, "unknown" when there is none
  json::Held pid;         //!< a number, or null
  std::string subsystem;
  std::string category;
  std::string message;

  bool operator==(const LogEntry&) const = default;
};

//! The list text: {"entries": [...]}, oldest first.
struct LogsEnvelope {
  std::vector<LogEntry> entries;
};

//! Reads the list text, whole or not at all; every key of an entry is required. A failure is
//! `Internal` with the reader's message and position.
error::AppResult<std::vector<LogEntry>> read_log_entries(std::string_view text);

//! The client object with all seven keys, "pid" as read.
nlohmann::json write_log_entry(const LogEntry& entry);

}  // namespace kelmora::native::bridge

#pragma once
// The termination events of a performance snapshot: recent log entries of the selected
// process whose level, subsystem, category or message read like a crash or an exit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::performance {

inline constexpr std::size_t kEventLogEntries = 800;
inline constexpr std::size_t kMaxEvents = 12;

//! The newest `limit` log entries of a device, oldest first, as log entry objects ("timestamp",
//! "level", "process", "pid", "subsystem", "category", "message"), once its log stream runs;
//! none when the stream cannot be started.
using LogEntries = std::optional<std::vector<nlohmann::json>>;
using LogEntrySource = std::function<void(std::string udid, std::size_t limit, std::function<void(LogEntries)> done)>;

//! The entry belongs to the process (its integer "pid", or its "process" name when `process_name`
//! is not empty) and its text holds a termination keyword.
bool termination_event_matches(const nlohmann::json& entry, std::int64_t pid, std::string_view process_name);

//! The newest `kMaxEvents` matching entries of `entries` (oldest first), each with the seven
//! entry keys.
nlohmann::json termination_events(const std::vector<nlohmann::json>& entries, std::int64_t pid,
                                  std::string_view process_name);

}  // namespace kelmora::performance

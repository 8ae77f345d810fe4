#pragma once
// GET /api/simulators/{udid}/logs: a simulator's live log from its log stream (started by the
// request when none runs), its stored history with `backfill`, or an Android emulator's log.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "error/app_error.hpp"
#include "http/message.hpp"
#include "native/log_entry.hpp"
#include "native/log_filters.hpp"

namespace kelmora::logs {
class LogRegistry;
}
namespace kelmora::runtime {
class BlockingPool;
}

namespace kelmora::api::routes {

inline constexpr std::uint64_t kDefaultLogsLimit = 250;
inline constexpr std::uint64_t kMaxLogsLimit = 1000;
inline constexpr double kDefaultBackfillSeconds = 30;
inline constexpr double kMinBackfillSeconds = 1;
inline constexpr double kMaxBackfillSeconds = 1800;

//! The query of the logs route; other keys are ignored.
struct LogsQuery {
  std::optional<bool> backfill;
  std::optional<double> seconds;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> levels;
  std::optional<std::string> processes;
  std::optional<std::string> q;
};

//! Reads the query; the reason when a key is malformed or given twice.
error::Result<LogsQuery, std::string> read_logs_query(std::optional<std::string_view> raw);

//! The given limit or 250, at most 1000, and at least 1.
std::size_t logs_limit(std::optional<std::uint64_t> limit);

//! The given history window or 30 s, clamped to 1..1800; a non-finite value is `BadRequest`.
error::AppResult<double> backfill_seconds(std::optional<double> seconds);

//! Levels and processes split at ",", pieces trimmed, empty ones dropped, lower-cased; the query
//! trimmed and lower-cased.
native::bridge::LogFilters logs_filters(const LogsQuery& query);

//! {"entries": [...]}.
std::string log_entries_body(const std::vector<native::bridge::LogEntry>& entries);

//! What the logs route reads: the pool its reads run on and the simulators' live log streams.
struct LogSources {
  std::shared_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<logs::LogRegistry> streams;
};
LogSources log_sources(const AppState& state);

using LogEntriesDone = std::function<void(error::AppResult<std::vector<native::bridge::LogEntry>>)>;
//! The newest `limit` entries of a simulator that pass `filters`: from its stored history of the
//! last `backfill` seconds when given, else from its live log stream (started when none runs).
//! Both reads block, so both run on the pool.
void read_simulator_logs(const LogSources& sources, std::string udid, std::size_t limit,
                         native::bridge::LogFilters filters, std::optional<double> backfill, LogEntriesDone done);

void simulator_logs(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes

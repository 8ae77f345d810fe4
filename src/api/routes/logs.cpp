/*
 * Answers a log request in three steps: read the query, choose a source, write the entries as
 * JSON. An Android id goes to the Android bridge with the limit alone. A simulator id goes either
 * to a read of stored history or to a snapshot of the live stream, both with lower-cased filters.
 * The reads run on the pool and come back through a callback, while bad input is answered before
 * any read is queued.
 */
#include "api/routes/logs.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"
#include "api/request_checks.hpp"
#include "android/device_jobs.hpp"
#include "logs/log_registry.hpp"
#include "json/text.hpp"
#include "native/native_bridge.hpp"
#include "native/unicode_lower.hpp"
#include "runtime/run_bridge_action.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

namespace {

using native::bridge::LogEntry;

// Splits at commas and keeps what is left after trimming, so " Error , ,fault" gives "error" and
// "fault". An absent list and a list of nothing but commas both give an empty vector.
std::vector<std::string> filter_words(const std::optional<std::string>& list) {
  std::vector<std::string> words;
  if (!list) return words;
  std::string_view rest = *list;
  while (true) {
    const auto comma = rest.find(',');
    // With no comma left, `substr` takes the whole rest, so the last piece is handled like the
    // others before the loop breaks.
    const std::string_view piece = text::trim_unicode(rest.substr(0, comma));
    if (!piece.empty()) words.push_back(native::bridge::unicode_lower(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return words;
}

// Log text need not be valid UTF-8. Invalid bytes are replaced, so that one odd message cannot
// cost the whole answer.
std::string dump(const nlohmann::json& body) { return json::dump(body, json::InvalidUtf8::replace); }

}  // namespace

// Stops at the first key that cannot be read, in the order tried here, and returns its reason.
// Ranges are left to `logs_limit` and `backfill_seconds`.
error::Result<LogsQuery, std::string> read_logs_query(std::optional<std::string_view> raw) {
  auto query = QueryString::parse(raw);
  if (!query.ok()) return std::move(query).error();
  LogsQuery out;
  auto backfill = query->boolean("backfill");
  if (!backfill.ok()) return std::move(backfill).error();
  out.backfill = *backfill;
  auto seconds = query->number("seconds");
  if (!seconds.ok()) return std::move(seconds).error();
  out.seconds = *seconds;
  auto limit = query->unsigned_integer("limit");
  if (!limit.ok()) return std::move(limit).error();
  out.limit = *limit;
  // Pairing each key with a pointer to its member lets one loop body read and refuse all three
  // text keys alike.
  for (auto [key, member] : {std::pair{"levels", &LogsQuery::levels}, std::pair{"processes", &LogsQuery::processes},
                             std::pair{"q", &LogsQuery::q}}) {
    auto value = query->text(key);
    if (!value.ok()) return std::move(value).error();
    out.*member = std::move(*value);
  }
  return out;
}

// A limit of 0 gives 1 and 5000 gives 1000. The clamp works on 64 bits before the cast, so a huge
// value cannot be cut to a small one where `size_t` is narrower.
std::size_t logs_limit(std::optional<std::uint64_t> limit) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(limit.value_or(kDefaultLogsLimit), 1, kMaxLogsLimit));
}

error::AppResult<double> backfill_seconds(std::optional<double> seconds) {
  if (!seconds) return kDefaultBackfillSeconds;
  // Must precede the clamp: a NaN has no order against the bounds, and an infinity would silently
  // become 1800. Finite values are adjusted instead of refused, so 0.2 becomes 1 and 7200 becomes
  // 1800.
  if (!std::isfinite(*seconds)) return error::AppError::bad_request("`seconds` must be a finite number.");
  return std::clamp(*seconds, kMinBackfillSeconds, kMaxBackfillSeconds);
}

// Unlike the two lists, `q` is not split: a comma in it is part of the text searched for. An
// absent `q` becomes an empty query.
native::bridge::LogFilters logs_filters(const LogsQuery& query) {
  return {.levels = filter_words(query.levels),
          .processes = filter_words(query.processes),
          .query = native::bridge::unicode_lower(text::trim_unicode(query.q.value_or("")))};
}

std::string log_entries_body(const std::vector<LogEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) list.push_back(native::bridge::write_log_entry(entry));
  return dump(nlohmann::json{{"entries", std::move(list)}});
}

LogSources log_sources(const AppState& state) { return {state.blocking_pool, state.logs}; }

void read_simulator_logs(const LogSources& sources, std::string udid, std::size_t limit,
                         native::bridge::LogFilters filters, std::optional<double> backfill, LogEntriesDone done) {
  // The presence of a value selects the stored history. This path does not touch
  // `sources.streams`, so it starts no live stream.
  if (backfill) {
    return run_bridge_action<std::vector<LogEntry>>(
        *sources.pool,
        [udid, seconds = *backfill, limit, filters] {
          return native::bridge::NativeBridge().recent_logs(udid, seconds, limit, filters);
        },
        std::move(done));
  }
  // Starting the child blocks, and so does copying from a full ring: both on the pool.
  run_bridge_action<std::vector<LogEntry>>(
      *sources.pool,
      [registry = sources.streams, udid, limit, filters]() -> error::AppResult<std::vector<LogEntry>> {
        // The stream must run before it can be copied from. When the start fails, its error
        // reaches `done` in place of a list.
        if (auto started = registry->ensure_started(udid); !started.ok()) return std::move(started).error();
        return registry->snapshot(udid, limit, filters);
      },
      std::move(done));
}

void simulator_logs(const AppState& state, http::Request request, http::Responder respond) {
  const std::string udid(request.param("udid").value_or(""));
  auto query = read_logs_query(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  const std::size_t limit = logs_limit(query->limit);
  const auto sources = log_sources(state);

  // The query has been read by now, so a malformed one is refused for an Android id too.
  if (android::is_android_id(udid)) {
    return run_android_action<std::vector<nlohmann::json>>(
        *sources.pool, [udid, limit](const android::AndroidBridge& bridge) { return bridge.logs(udid, limit); },
        [respond](error::AppResult<std::vector<nlohmann::json>> entries) {
          if (!entries.ok()) return respond(error_response(entries.error()));
          respond(http::Response::json(200, dump(nlohmann::json{{"entries", std::move(*entries)}})));
        });
  }
  // Has to come before the simulator reads, since both are handed the id as it stands.
  if (auto refused = refuse_option_like("Simulator UDID", udid)) return respond(error_response(*refused));

  auto filters = logs_filters(*query);
  auto answer = [respond](error::AppResult<std::vector<LogEntry>> entries) {
    if (!entries.ok()) return respond(error_response(entries.error()));
    respond(http::Response::json(200, log_entries_body(*entries)));
  };
  std::optional<double> backfill;
  // `seconds` counts only together with a true `backfill`; otherwise its range is not checked and
  // the live stream is read.
  if (query->backfill.value_or(false)) {
    auto seconds = backfill_seconds(query->seconds);
    if (!seconds.ok()) return respond(error_response(seconds.error()));
    backfill = *seconds;
  }
  // The router has checked that the id names a simulator.
  read_simulator_logs(sources, udid, limit, std::move(filters), backfill, std::move(answer));
}

}  // namespace kelmora::api::routes

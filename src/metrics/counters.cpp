/*
 * Keeps the service's counters and the latest client stream reports, and turns them into a
 * snapshot and its JSON form. Counters are atomics reached through the `kCounterFields` table,
 * while reports sit in `client_reports_` behind `mutex_`. `snapshot` copies both into a plain
 * `MetricsSnapshot`, which `metrics_snapshot_value` converts without touching the live data. The
 * overloads taking `now_ms` do the work; the others pass them the wall clock.
 */
#include "metrics/counters.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

namespace kelmora::metrics::counters {
namespace {

// Each counter's answer key, live value and read value, in snapshot order.
struct CounterField {
  const char* key;
  std::atomic<std::uint64_t> Metrics::*live;
  std::uint64_t MetricsSnapshot::*read;
};

// Both the snapshot and its JSON form loop over this table, so a counter left out of it is neither
// copied nor written by those loops.
constexpr CounterField kCounterFields[] = {
    {"frames_encoded", &Metrics::frames_encoded, &MetricsSnapshot::frames_encoded},
    {"keyframes_encoded", &Metrics::keyframes_encoded, &MetricsSnapshot::keyframes_encoded},
    {"frames_sent", &Metrics::frames_sent, &MetricsSnapshot::frames_sent},
    {"frames_dropped_server", &Metrics::frames_dropped_server, &MetricsSnapshot::frames_dropped_server},
    {"keyframe_requests", &Metrics::keyframe_requests, &MetricsSnapshot::keyframe_requests},
    {"active_streams", &Metrics::active_streams, &MetricsSnapshot::active_streams},
    {"subscribers_connected", &Metrics::subscribers_connected, &MetricsSnapshot::subscribers_connected},
    {"subscribers_disconnected", &Metrics::subscribers_disconnected, &MetricsSnapshot::subscribers_disconnected},
    {"max_send_queue_depth", &Metrics::max_send_queue_depth, &MetricsSnapshot::max_send_queue_depth},
    {"latest_first_frame_ms", &Metrics::latest_first_frame_ms, &MetricsSnapshot::latest_first_frame_ms},
    {"stream_pipeline_resets", &Metrics::stream_pipeline_resets, &MetricsSnapshot::stream_pipeline_resets},
    {"accessibility_snapshots", &Metrics::accessibility_snapshots, &MetricsSnapshot::accessibility_snapshots},
    {"accessibility_snapshot_errors", &Metrics::accessibility_snapshot_errors, &MetricsSnapshot::accessibility_snapshot_errors},
    {"accessibility_snapshot_timeouts", &Metrics::accessibility_snapshot_timeouts, &MetricsSnapshot::accessibility_snapshot_timeouts},
    {"accessibility_snapshot_slow", &Metrics::accessibility_snapshot_slow, &MetricsSnapshot::accessibility_snapshot_slow},
    {"latest_accessibility_snapshot_ms", &Metrics::latest_accessibility_snapshot_ms, &MetricsSnapshot::latest_accessibility_snapshot_ms},
    {"max_accessibility_snapshot_ms", &Metrics::max_accessibility_snapshot_ms, &MetricsSnapshot::max_accessibility_snapshot_ms},
};

}  // namespace

nlohmann::json metrics_snapshot_value(const MetricsSnapshot& s) {
  auto out = nlohmann::json::object();
  for (const auto& field : kCounterFields) out[field.key] = s.*field.read;
  out["avg_send_queue_depth"] = s.avg_send_queue_depth;
  auto& reports = out["client_streams"] = nlohmann::json::array();
  // The conversion to plain `nlohmann::json` sorts each report's keys by name; the reports
  // themselves keep their order.
  for (const auto& report : s.client_streams) reports.push_back(nlohmann::json(client_stream_stats_value(report)));
  return out;
}

// Time is rounded down to whole milliseconds: 1,999,999 ns counts as 1 ms, and a zero or negative
// duration as 0.
void Metrics::record_accessibility_snapshot(std::chrono::nanoseconds elapsed, bool failed) {
  // A 64-bit nanosecond count is always below the largest millisecond count: nothing saturates.
  const std::uint64_t ms =
      elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(elapsed).count());
  add(accessibility_snapshots);
  latest_accessibility_snapshot_ms.store(ms, std::memory_order_relaxed);
  raise_to(max_accessibility_snapshot_ms, ms);
  // Independent of the duration: a failed snapshot that also ran past the timeout raises the
  // error, timeout and slow counters together.
  if (failed) add(accessibility_snapshot_errors);
  // A timeout is counted as slow too, so the slow counter includes the timeouts.
  if (ms >= kAccessibilitySnapshotTimeoutMs) {
    add(accessibility_snapshot_timeouts);
    add(accessibility_snapshot_slow);
  } else if (ms >= kSlowAccessibilitySnapshotMs) {
    add(accessibility_snapshot_slow);
  }
}

MetricsSnapshot Metrics::snapshot() { return snapshot(wall_clock_ms()); }

MetricsSnapshot Metrics::snapshot(double now_ms) {
  MetricsSnapshot s;
  // Relaxed loads without a lock: each value is whole, but together they need not show one
  // instant. A recording under way may appear in one counter and not yet in another.
  for (const auto& field : kCounterFields) s.*field.read = (this->*field.live).load(std::memory_order_relaxed);
  s.client_streams = client_stream_stats_snapshot(now_ms);
  return s;
}

double Metrics::wall_clock_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0.0 : static_cast<double>(ms);
}

// Does not lock; both callers already hold `mutex_`.
void Metrics::apply_retention(double now_ms) {
  // A report without a timestamp goes at the next pass. One exactly at the limit stays, as does
  // one stamped in the future, whose age is negative.
  std::erase_if(client_reports_, [now_ms](const ClientStreamStats& report) {
    return !report.timestamp_ms || now_ms - *report.timestamp_ms > kClientReportRetentionMs;
  });
}

void Metrics::record_client_stream_stats(ClientStreamStats report) {
  record_client_stream_stats(std::move(report), wall_clock_ms());
}

void Metrics::record_client_stream_stats(ClientStreamStats report, double now_ms) {
  std::lock_guard lock(mutex_);
  apply_retention(now_ms);
  bool replaced = false;
  // A report with the same client id and kind is overwritten where it stands, so the trimming
  // below follows the order of first arrival, not of latest update.
  for (auto& kept : client_reports_) {
    if (kept.client_id == report.client_id && kept.kind == report.kind) {
      kept = std::move(report);
      replaced = true;
      break;
    }
  }
  // New entries join at the back, so trimming from the front reaches them last.
  if (!replaced) client_reports_.push_back(std::move(report));
  while (client_reports_.size() > kMaxClientReports) client_reports_.pop_front();
}

std::vector<ClientStreamStats> Metrics::client_stream_stats_snapshot() {
  return client_stream_stats_snapshot(wall_clock_ms());
}

std::vector<ClientStreamStats> Metrics::client_stream_stats_snapshot(double now_ms) {
  std::lock_guard lock(mutex_);
  // Reading prunes as well, so stale reports disappear even when no client sends anything more.
  apply_retention(now_ms);
  return {client_reports_.begin(), client_reports_.end()};
}

}  // namespace kelmora::metrics::counters

#pragma once
// Service-wide stream counters and the short queue of client stream reports, one value per
// server, shared by the application state, the session registry and the stream tasks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "metrics/client_stream_stats.hpp"

namespace kelmora::metrics::counters {

//! The counters and kept reports as one answer reads them, fields in answer order.
struct MetricsSnapshot {
  std::uint64_t frames_encoded = 0;
  std::uint64_t keyframes_encoded = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_dropped_server = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t subscribers_connected = 0;
  std::uint64_t subscribers_disconnected = 0;
  double avg_send_queue_depth = 1.0;
  std::uint64_t max_send_queue_depth = 0;
  std::uint64_t latest_first_frame_ms = 0;
  std::uint64_t stream_pipeline_resets = 0;
  std::uint64_t accessibility_snapshots = 0;
  std::uint64_t accessibility_snapshot_errors = 0;
  std::uint64_t accessibility_snapshot_timeouts = 0;
  std::uint64_t accessibility_snapshot_slow = 0;
  std::uint64_t latest_accessibility_snapshot_ms = 0;
  std::uint64_t max_accessibility_snapshot_ms = 0;
  std::vector<ClientStreamStats> client_streams;
};

//! The snapshot with snake_case keys; every object (the reports included) sorted by key.
nlohmann::json metrics_snapshot_value(const MetricsSnapshot& snapshot);

class Metrics {
 public:
  //! Reports kept after an insertion, and how long a report stays after its time stamp.
  static constexpr std::size_t kMaxClientReports = 48;
  static constexpr double kClientReportRetentionMs = 15000;
  //! Accessibility snapshot attempts at least this long count as slow, and as time-outs.
  static constexpr std::uint64_t kSlowAccessibilitySnapshotMs = 2000;
  static constexpr std::uint64_t kAccessibilitySnapshotTimeoutMs = 8000;

  // Each counter is changed by single relaxed atomic operations; nothing orders two counters.
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> keyframes_encoded{0};
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> frames_dropped_server{0};
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::uint64_t> subscribers_connected{0};
  std::atomic<std::uint64_t> subscribers_disconnected{0};
  std::atomic<std::uint64_t> max_send_queue_depth{0};
  std::atomic<std::uint64_t> latest_first_frame_ms{0};
  std::atomic<std::uint64_t> stream_pipeline_resets{0};
  std::atomic<std::uint64_t> accessibility_snapshots{0};
  std::atomic<std::uint64_t> accessibility_snapshot_errors{0};
  std::atomic<std::uint64_t> accessibility_snapshot_timeouts{0};
  std::atomic<std::uint64_t> accessibility_snapshot_slow{0};
  std::atomic<std::uint64_t> latest_accessibility_snapshot_ms{0};
  std::atomic<std::uint64_t> max_accessibility_snapshot_ms{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
  //! Minus 1, except at 0, which stays 0.
  static void subtract_to_zero(std::atomic<std::uint64_t>& counter) {
    auto value = counter.load(std::memory_order_relaxed);
    while (value > 0 && !counter.compare_exchange_weak(value, value - 1, std::memory_order_relaxed)) {
    }
  }
  //! Raises the counter to `value` when that is larger.
  static void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
    auto seen = counter.load(std::memory_order_relaxed);
    while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
  }

  //! One native accessibility snapshot attempt of `elapsed` (a negative one counts as 0 ms);
  //! `failed` when it ended in an error or a time-out.
  void record_accessibility_snapshot(std::chrono::nanoseconds elapsed, bool failed);

  //! The seventeen counters read one after another without a lock, then the kept reports.
  MetricsSnapshot snapshot();
  MetricsSnapshot snapshot(double now_ms);

  //! Stores one report: drops reports older than the retention window (or without a time
  //! stamp), replaces the kept report of the same clientId and kind in its slot or appends,
  //! then drops the oldest until at most 48 remain. The caller has refused blank ids and kinds.
  void record_client_stream_stats(ClientStreamStats report);
  //! As above, with the wall clock given in milliseconds since the Unix epoch.
  void record_client_stream_stats(ClientStreamStats report, double now_ms);

  //! Copies of the reports within the retention window, in queue order (oldest slot first).
  std::vector<ClientStreamStats> client_stream_stats_snapshot();
  std::vector<ClientStreamStats> client_stream_stats_snapshot(double now_ms);

  //! The wall clock in whole milliseconds since the Unix epoch; 0 before it.
  static double wall_clock_ms();

 private:
  void apply_retention(double now_ms);

  std::mutex mutex_;  //!< guards client_reports_
  std::deque<ClientStreamStats> client_reports_;
};

}  // namespace kelmora::metrics::counters

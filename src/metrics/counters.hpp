#pragma once
// Service-wide stream counters and the short queue of client stream reports, one value per
// server, shared by the application state, the session registry and the stream tasks.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "metrics/client_stream_stats.hpp"

namespace kelmora::metrics::counters {

class Metrics {
 public:
  //! Reports kept after an insertion, and how long a report stays after its time stamp.
  static constexpr std::size_t kMaxClientReports = 48;
  static constexpr double kClientReportRetentionMs = 15000;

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

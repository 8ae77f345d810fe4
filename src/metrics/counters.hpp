#pragma once
// Service-wide stream counters, shared by the session registry and the metrics route.
#include <atomic>
#include <cstdint>

namespace kelmora::metrics::counters {

struct Metrics {
  std::atomic<std::uint64_t> frames_encoded{0};
  std::atomic<std::uint64_t> keyframes_encoded{0};
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<std::uint64_t> stream_pipeline_resets{0};

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace kelmora::metrics::counters

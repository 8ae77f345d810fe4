#pragma once
// The time the process has spent waiting on devices and their tools: native and Android bridge
// calls and child processes, all threads together. What the service adds to a request is the
// rest of its wall time (benchmarks read it).
#include <atomic>
#include <chrono>
#include <cstdint>

namespace kelmora::runtime {

inline std::atomic<std::int64_t> device_work_nanoseconds{0};

//! Adds the time since `began` to the total.
inline void add_device_work(std::chrono::steady_clock::time_point began) {
  device_work_nanoseconds.fetch_add(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count(),
      std::memory_order_relaxed);
}

}  // namespace kelmora::runtime

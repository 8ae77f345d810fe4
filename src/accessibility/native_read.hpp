#pragma once
// The service's one way to read a native accessibility snapshot of an iOS simulator: each
// attempt runs the native read on the blocking pool; transient failures are retried 100 ms
// apart (5 attempts, 1 with a point). One deadline bounds the whole read, every attempt and
// pause in it: the request's (`NativeSnapshotReads::deadline`), else 8 s from its start. Each
// attempt is waited for at most what is left of it, and the native layer is given that too, so
// it stops there as well. Every attempt is counted in the accessibility metrics.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/runtime.hpp"
#include "error/app_error.hpp"
#include "metrics/counters.hpp"
#include "native/native_bridge.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::accessibility {

using AccessibilityPoint = native::bridge::AccessibilityPoint;
//! Called once, on a pool or timer thread, with the snapshot or the read's error.
using SnapshotDone = std::function<void(error::AppResult<nlohmann::json>)>;

//! What the native reads run on: the runtime's read, clock and timer, the pool the read blocks
//! on, and the metrics every attempt is counted in.
struct NativeSnapshotReads {
  std::shared_ptr<const AccessibilityRuntime> runtime;
  std::shared_ptr<runtime::BlockingPool> pool;
  std::shared_ptr<metrics::counters::Metrics> metrics;
  //! When the request that reads must be done (on the runtime's clock); none: 8 s after the
  //! read starts.
  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt;
};

inline constexpr std::chrono::milliseconds kNativeSnapshotLimit{8000};
inline constexpr std::chrono::milliseconds kNativeSnapshotRetryPause{100};

//! One bounded attempt: the native read, `Native` "Native accessibility snapshot timed out
//! after 8000ms." when it takes longer than 8 s or than what is left of the deadline (its late
//! result is dropped; a deadline already passed reads nothing), or `Internal` "Failed to join
//! native accessibility snapshot task: …".
void accessibility_snapshot_with_options(const NativeSnapshotReads& reads, std::string udid,
                                         std::optional<AccessibilityPoint> point, std::optional<std::size_t> max_depth,
                                         bool interactive_only, SnapshotDone done);

//! Attempts until one gives a snapshot or a failure that is not transient, at most 5 (1 with a
//! point), 100 ms apart, none started past the deadline. The snapshot is the native layer's,
//! unchanged.
void accessibility_snapshot_with_retries(const NativeSnapshotReads& reads, std::string udid,
                                         std::optional<AccessibilityPoint> point, std::optional<std::size_t> max_depth,
                                         bool interactive_only, SnapshotDone done);

//! `accessibility_snapshot_with_retries` with interactive-only off.
void accessibility_snapshot(const NativeSnapshotReads& reads, std::string udid, std::optional<AccessibilityPoint> point,
                            std::optional<std::size_t> max_depth, SnapshotDone done);

//! The CoreSimulator framework or service version changed under the running process.
bool is_core_simulator_service_mismatch(std::string_view text);
//! No root or no translation object yet, or a service mismatch: worth another attempt.
bool is_transient_native_ax_snapshot_error(std::string_view text);
//! None for a missing translation object or a service mismatch (answered as an empty snapshot
//! without a reason); otherwise the text itself.
std::optional<std::string> suppress_native_ax_translation_error(std::string_view text);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::accessibility_snapshot_with_options;
using accessibility::accessibility_snapshot_with_retries;
using accessibility::accessibility_snapshot;
using accessibility::is_core_simulator_service_mismatch;
using accessibility::is_transient_native_ax_snapshot_error;
using accessibility::suppress_native_ax_translation_error;
}  // namespace kelmora::api::routes

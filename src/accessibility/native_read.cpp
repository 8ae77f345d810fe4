/*
 * Bounds a slow native read by racing it against a timer and retries the failures that may pass.
 * Each attempt hands the read to the blocking pool and arms the timer; whichever finishes first
 * answers and the other is ignored. The retry entry settles one deadline up front, then passes a
 * shared state from attempt to attempt, so reads and pauses draw on the same budget. Whether a
 * failure is retried is decided from its message text alone.
 */
#include "accessibility/native_read.hpp"

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accessibility/runtime.hpp"
#include "metrics/counters.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/run_bridge_action.hpp"

namespace kelmora::accessibility {
namespace {

constexpr std::string_view kNoRoot = "No application accessibility root returned for simulator";
constexpr std::string_view kNoTranslation = "No translation object returned for simulator";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// State carried through a chain of attempts; the pending callbacks share ownership, so it outlives
// the call that began it. `reads.deadline` must be set, because `attempt` dereferences it
// unchecked.
struct Retry {
  NativeSnapshotReads reads;
  std::string udid;
  std::optional<AccessibilityPoint> point;
  std::optional<std::size_t> max_depth;
  bool interactive_only;
  int attempts_left;
  SnapshotDone done;
};

error::AppError timed_out() {
  return error::AppError::native(
      fmt::format("Native accessibility snapshot timed out after {}ms.", kNativeSnapshotLimit.count()));
}

void attempt(std::shared_ptr<Retry> retry) {
  // Counted down before the read starts, so the callback sees what remains after this attempt: of
  // 5, the fifth sees 0 and hands on whatever it got.
  --retry->attempts_left;
  accessibility_snapshot_with_options(
      retry->reads, retry->udid, retry->point, retry->max_depth, retry->interactive_only,
      [retry](error::AppResult<nlohmann::json> result) {
        // `ok()` has to be tested first, since the message exists only on a failure.
        if (result.ok() || retry->attempts_left == 0 || !is_transient_native_ax_snapshot_error(result.error().message()))
          return retry->done(std::move(result));
        // No attempt starts past the read's deadline: the last failure stands.
        if (retry->reads.runtime->now() + kNativeSnapshotRetryPause >= *retry->reads.deadline)
          return retry->done(std::move(result));
        // Reached only when the pause ends before the deadline: with 8000 ms in all, a failure at
        // 7850 ms is retried at 7950, one at 7900 is final.
        retry->reads.runtime->after(kNativeSnapshotRetryPause, [retry] { attempt(retry); });
      });
}

}  // namespace

void accessibility_snapshot_with_options(const NativeSnapshotReads& reads, std::string udid,
                                         std::optional<AccessibilityPoint> point, std::optional<std::size_t> max_depth,
                                         bool interactive_only, SnapshotDone done) {
  const auto runtime = reads.runtime;
  // Owned jointly by the timer and the pool job, which may finish on different threads; hence the
  // atomic flag.
  struct Attempt {
    std::atomic<bool> finished{false};
    std::chrono::steady_clock::time_point started;
    SnapshotDone done;
  };
  auto shared = std::make_shared<Attempt>();
  shared->started = runtime->now();
  shared->done = std::move(done);
  // What is left of the deadline, at most the bound of one attempt.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kNativeSnapshotLimit);
  if (reads.deadline) {
    // Rounded up, so that 0.4 ms left becomes a limit of 1 ms and not 0, which would count as
    // already expired.
    limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*reads.deadline - shared->started));
    // Leaves before the timer or the job exists, so nothing can answer a second time.
    if (limit <= std::chrono::milliseconds::zero()) return shared->done(timed_out());
  }
  auto finish = [shared, runtime, metrics = reads.metrics](error::AppResult<nlohmann::json> result) {
    // `exchange` gives back the old value, so a single caller sees false; the loser records no
    // metrics.
    if (shared->finished.exchange(true)) return;  // the other side came first
    metrics->record_accessibility_snapshot(runtime->now() - shared->started, !result.ok());
    // Moved into a local so that what the callback captured is not held until the timer's copy of
    // `finish` goes.
    auto done = std::move(shared->done);
    done(std::move(result));
  };
  // Armed before the job is handed over, so time spent waiting for a pool thread counts against
  // the limit too.
  runtime->after(limit, [finish] { finish(timed_out()); });
  api::routes::run_bridge_action<nlohmann::json>(
      *reads.pool,
      [runtime, udid = std::move(udid), point, max_depth, interactive_only, limit] {
        return runtime->native_read(udid, point, max_depth, interactive_only, limit);
      },
      finish, runtime::kAccessibilityJoinText);
}

void accessibility_snapshot_with_retries(const NativeSnapshotReads& reads, std::string udid,
                                         std::optional<AccessibilityPoint> point, std::optional<std::size_t> max_depth,
                                         bool interactive_only, SnapshotDone done) {
  const int attempts = point ? 1 : 5;
  NativeSnapshotReads bounded = reads;
  // Fixed once for the whole chain; left empty, each attempt would get a fresh 8 s.
  if (!bounded.deadline) bounded.deadline = reads.runtime->now() + kNativeSnapshotLimit;
  attempt(std::make_shared<Retry>(
      Retry{std::move(bounded), std::move(udid), point, max_depth, interactive_only, attempts, std::move(done)}));
}

void accessibility_snapshot(const NativeSnapshotReads& reads, std::string udid, std::optional<AccessibilityPoint> point,
                            std::optional<std::size_t> max_depth, SnapshotDone done) {
  accessibility_snapshot_with_retries(reads, std::move(udid), point, max_depth, false, std::move(done));
}

bool is_core_simulator_service_mismatch(std::string_view text) {
  return contains(text, "CoreSimulator.framework was changed while the process was running") ||
         (contains(text, "Service version") && contains(text, "does not match expected service version"));
}

bool is_transient_native_ax_snapshot_error(std::string_view text) {
  return contains(text, kNoRoot) || contains(text, kNoTranslation) || is_core_simulator_service_mismatch(text);
}

std::optional<std::string> suppress_native_ax_translation_error(std::string_view text) {
  // A missing root is retried like these two, yet its text is kept as a reason.
  if (contains(text, kNoTranslation) || is_core_simulator_service_mismatch(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace kelmora::accessibility

#pragma once
// Waiting until an element selector matches a device's accessibility tree: the wait payload,
// the polling wait (the first read may come from the cache, later ones are fresh), and the
// payload of the scroll-until-visible step, which polls the same way. Selectors that name a
// control are polled with small interactive-only reads, with one full read before giving up.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/selectors.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "error/app_error.hpp"
#include "json/schema.hpp"
#include "runtime/timer.hpp"

namespace kelmora::accessibility {

// The step payloads are the batch module's, named in api::routes.
using api::routes::ScrollUntilVisiblePayload;
using api::routes::WaitForPayload;


enum class ScrollDirection { Up, Down, Left, Right };


inline constexpr std::uint64_t kDefaultWaitTimeoutMs = 5000;
inline constexpr std::uint64_t kDefaultScrollTimeoutMs = 10000;
inline constexpr std::uint64_t kDefaultPollMs = 100;
inline constexpr std::uint64_t kMinimumPollMs = 10;
inline constexpr std::uint64_t kDefaultScrollDurationMs = 350;
inline constexpr std::uint32_t kDefaultScrollSteps = 12;
//! Depth of the interactive-only reads when none is asked for.
inline constexpr std::uint64_t kInteractiveReadDepth = 8;
//! The longest a wait may last or pause ("timeoutMs", "pollMs"); past it the step is refused
//! (`wait_bounds_error`) before anything is read.
inline constexpr std::uint64_t kMaxWaitMs = 120'000;

//! One field of a wait's timing: its name and value.
using WaitField = std::pair<std::string_view, std::optional<std::uint64_t>>;
//! `BadRequest` "{what} `{field}` cannot be more than 120000." for the first field past
//! `kMaxWaitMs`, else none.
std::optional<error::AppError> wait_bounds_error(std::string_view what, std::initializer_list<WaitField> fields);

//! `poll_ms` or 100, raised to 10 when below.
std::chrono::milliseconds poll_interval(std::optional<std::uint64_t> poll_ms);

//! The scroll step's defaults applied.
std::uint64_t scroll_timeout_ms(const ScrollUntilVisiblePayload& payload);
std::uint64_t scroll_duration_ms(const ScrollUntilVisiblePayload& payload);
std::uint32_t scroll_steps(const ScrollUntilVisiblePayload& payload);
//! "up", "down", "left" or "right" after ASCII lower-casing ("down" when absent); anything
//! else is `BadRequest` "Unsupported scroll direction `<lower-cased text>`.". Ask only when a
//! scroll is about to be made.
error::AppResult<ScrollDirection> scroll_direction(const ScrollUntilVisiblePayload& payload);

//! One tree read's options: the read request of the tree reads without state and device.
struct TreeReadOptions {
  std::optional<std::string> source;
  std::optional<std::uint64_t> max_depth;
  bool include_hidden = false;
  bool interactive_only = false;
  bool operator==(const TreeReadOptions&) const = default;
};

//! The tree reads and the clock a wait runs on; the routes' bindings give the real ones.
struct AccessibilityWaitReads {
  //! A covering cached snapshot, else a fresh read.
  std::function<void(TreeReadOptions, TreeDone)> cached;
  //! Always a fresh read.
  std::function<void(TreeReadOptions, TreeDone)> refresh;
  std::function<std::chrono::steady_clock::time_point()> now;
  runtime::After after;
  //! Stops once the wait's client has gone or the service stops: the wait then ends at once (a
  //! pause under way is cut short, no further read starts) with `stopped()`.
  std::stop_token stop = {};
  std::function<error::AppError()> stopped = {};
};

//! Runs `then` once `delay` has passed on the reads' timer, or as soon as their stop token stops
//! (then off the stopping thread), whichever comes first; `then` runs once.
void pause_unless_stopped(const AccessibilityWaitReads& reads, std::chrono::steady_clock::duration delay,
                          std::function<void()> then);

//! Whether a wait polls with interactive-only reads: the selector names something a user can
//! operate ("id", a state flag, or a control word in "elementType"), has no "index", hidden
//! elements are not asked for, and the source is absent, "auto" or "native-ax" (byte-wise).
bool wait_uses_interactive_reads(const WaitForPayload& payload);

//! How one polling wait reads.
struct PollingWaitPlan {
  ElementSelectorPayload selector;
  TreeReadOptions polling;
  //! The full read made once the time-out has passed, before giving up.
  std::optional<TreeReadOptions> final_read;
  std::uint64_t timeout_ms = 0;
  std::chrono::milliseconds poll{kDefaultPollMs};
};

//! Reads until the selector matches: the first read cached, later ones fresh, the poll interval
//! apart while the deadline (saturating) has not passed; then the final read, if any. The
//! snapshot in which it matched, a read's error at once, `NotFound` "No accessibility element
//! matched.", or the reads' `stopped()` once their stop token stops.
void run_polling_wait(const AccessibilityWaitReads& reads, PollingWaitPlan plan, TreeDone done);

//! The wait of a waitFor or assert step, or of a tap's "expect".
void wait_for_snapshot_match(const AccessibilityWaitReads& reads, const WaitForPayload& payload, TreeDone done);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::wait_for_snapshot_match;
}  // namespace kelmora::api::routes

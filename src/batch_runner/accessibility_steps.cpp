/*
 * Runs the batch steps that look for or act on elements of a device's accessibility tree, reaching
 * the device through the functions in AccessibilityStepDevice. run_accessibility_batch_step picks
 * a handler by the step's kind, and the outcome comes back through the step's done callback as a
 * JSON object or an error. Query and describe accept a cached snapshot, whereas assertNot and
 * scrollUntilVisible share ReadLoop, which refreshes the snapshot, lets the subclass decide, and
 * then ends or pauses and reads again. Callbacks may run after the handler has returned, so they
 * own what they use: copies, or a shared pointer to the loop.
 */
#include "batch_runner/accessibility_steps.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>

#include "accessibility/selectors.hpp"
#include "android/android_management.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "runtime/timer.hpp"

namespace kelmora::batch_runner {

using batch::AccessibilityQueryPayload;
using batch::BatchStep;
using batch::ElementSelectorPayload;
using batch::ScrollUntilVisiblePayload;
using batch::TapElementPayload;
using batch::WaitForPayload;

using accessibility::collect_snapshot_query_matches;
using accessibility::compact_accessibility_node;
using accessibility::compact_accessibility_snapshot;
using accessibility::ElementSelector;
using accessibility::first_matching_element;
using accessibility::kDefaultPollMs;
using accessibility::kDefaultWaitTimeoutMs;
using accessibility::pause_unless_stopped;
using accessibility::poll_interval;
using accessibility::scroll_direction;
using accessibility::scroll_duration_ms;
using accessibility::scroll_steps;
using accessibility::scroll_timeout_ms;
using accessibility::ScrollDirection;
using accessibility::SharedSnapshot;
using accessibility::TreeReadOptions;
using accessibility::wait_bounds_error;
using accessibility::wait_for_snapshot_match;
using android::is_android_id;
using control::kMaxDragMs;
using control::NormalizedPoint;

using Json = nlohmann::json;
using Kind = BatchStep::Kind;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kBackTimeoutMs = 5000;
//! The part of the back step's time-out that the back button's identifier may take.
constexpr std::uint64_t kBackButtonIdWaitMs = 2000;
constexpr std::uint64_t kBackReadDepth = 8;
constexpr std::uint64_t kBackTapHoldMs = 20;
//! The back gesture: from the left edge at mid-height to 85 % of the width.
constexpr control::NormalizedPoint kBackSwipeStart{0.02, 0.5};
constexpr control::NormalizedPoint kBackSwipeEnd{0.85, 0.5};
constexpr std::uint64_t kBackSwipeMs = 350;
constexpr std::uint32_t kBackSwipeSteps = 12;

constexpr std::uint64_t kDefaultQueryLimit = 64;
constexpr std::uint64_t kMaxQueryLimit = 512;

// Shared by the waiting steps and the scroll loop, so a missing element gives the same not-found
// error in both.
error::AppError no_match() { return error::AppError::not_found("No accessibility element matched."); }

Json action_result(std::string_view action) { return Json{{"action", std::string(action)}}; }

// `method` tells the caller which way back worked: androidButton, backButtonId, backLabel or
// edgeSwipe.
Json back_result(std::string_view method) { return Json{{"action", "back"}, {"method", std::string(method)}}; }

// An absent source or depth is passed on as absent, while an absent include_hidden becomes false.
TreeReadOptions read_options(const std::optional<std::string>& source, std::optional<std::uint64_t> max_depth,
                             std::optional<bool> include_hidden) {
  return TreeReadOptions{source, max_depth, include_hidden.value_or(false), false};
}

// Gives a null snapshot the form of an empty object, so callers can search it without a null
// check. The result is a reference into the snapshot, so the caller must keep the shared pointer
// while using it; the static object keeps the fallback valid as well.
const Json& snapshot_or_empty(const SharedSnapshot& snapshot) {
  static const Json empty = Json::object();
  return snapshot ? *snapshot : empty;
}

//! The pause before the next read: the poll interval, never reaching past the deadline, so a
//! long interval cannot hold the step beyond its own time-out.
Clock::duration pause_before(Clock::time_point now, Clock::time_point deadline, std::chrono::milliseconds poll) {
  // Without this the subtraction below would give a negative pause once the deadline has passed.
  if (now >= deadline) return Clock::duration::zero();
  // With a poll of 500 ms and 120 ms left, the pause is 120 ms, which puts one last read at the
  // deadline.
  return std::min<Clock::duration>(poll, deadline - now);
}

void run_tap(const AccessibilityStepDevice& device, const TapElementPayload& payload, BatchStepDone done) {
  device.tap(payload, [done = std::move(done)](error::AppResult<std::optional<Json>> tapped) {
    if (!tapped.ok()) return done(tapped.error());
    Json result = action_result("tap");
    // The outer dereference opens the result and the inner one the optional. A tap that brought
    // back no expectation leaves the key out instead of writing null.
    if (*tapped) result["expectation"] = std::move(**tapped);
    done(std::move(result));
  });
}

// Builds both back-button taps, which differ only in their selector and in their share of the
// time-out.
TapElementPayload back_tap(ElementSelectorPayload selector, std::uint64_t wait_ms, std::uint64_t poll_ms) {
  TapElementPayload tap;
  tap.selector = std::move(selector);
  tap.source = "native-ax";
  tap.max_depth = kBackReadDepth;
  tap.include_hidden = false;
  tap.wait_timeout_ms = wait_ms;
  tap.poll_ms = poll_ms;
  tap.duration_ms = kBackTapHoldMs;
  return tap;
}

//! Emulator: the back button. Simulator: the back button by identifier, then by label, then
//! (unless refused) the edge swipe; "timeoutMs" and "pollMs" above 120000 are refused first.
void run_back(const AccessibilityStepDevice& device, const BatchStep::Back& back, BatchStepDone done) {
  // The emulator branch comes before the bounds check because pressing the button waits for no
  // element, so timeoutMs and pollMs play no part in it.
  if (android::is_android_id(device.udid)) {
    return device.android_back([done = std::move(done)](error::AppResult<void> pressed) {
      if (!pressed.ok()) return done(pressed.error());
      done(back_result("androidButton"));
    });
  }
  // Bounded as its taps' waits are: past the bound both taps would be refused and the step would
  // swipe without having looked for the button.
  if (auto refused = wait_bounds_error("back", {{"timeoutMs", back.timeout_ms}, {"pollMs", back.poll_ms}}))
    return done(std::move(*refused));
  const std::uint64_t timeout = back.timeout_ms.value_or(kBackTimeoutMs);
  const std::uint64_t poll = back.poll_ms.value_or(kDefaultPollMs);
  // Splits one time-out between the two taps. The default 5000 gives the identifier 2000 and the
  // label 3000; a time-out of 1500 gives 1500 and 0. Taking the minimum also keeps the unsigned
  // subtraction below from wrapping.
  const std::uint64_t id_wait = std::min(timeout, kBackButtonIdWaitMs);
  ElementSelectorPayload by_id;
  by_id.id = "BackButton";
  ElementSelectorPayload by_label;
  by_label.label = "Back";
  auto by_label_tap = back_tap(std::move(by_label), timeout - id_wait, poll);
  const bool swipe = back.fallback_swipe.value_or(true);
  // Each attempt starts in the callback of the one before, so they never overlap. Any error of the
  // first tap, not just a missing button, leads on to the label. The callbacks hold copies of the
  // device and done because the references passed in may be gone by then.
  device.tap(back_tap(std::move(by_id), id_wait, poll),
             [device, by_label_tap, swipe, done](error::AppResult<std::optional<Json>> first) {
               if (first.ok()) return done(back_result("backButtonId"));
               device.tap(by_label_tap, [device, swipe, done](error::AppResult<std::optional<Json>> second) {
                 if (second.ok()) return done(back_result("backLabel"));
                 // With the swipe refused, the label tap's error is the one reported; the
                 // identifier tap's error is dropped.
                 if (!swipe) return done(second.error());
                 // The `true` marks a simulator, which is certain here because emulators returned
                 // above.
                 device.drag(kBackSwipeStart, kBackSwipeEnd, kBackSwipeMs, kBackSwipeSteps, true,
                             [done](error::AppResult<void> swiped) {
                               if (!swiped.ok()) return done(swiped.error());
                               done(back_result("edgeSwipe"));
                             });
               });
             });
}

//! waitFor and assert: the wait, then the matched element's compact record.
void run_wait(const AccessibilityStepDevice& device, const WaitForPayload& payload, std::string_view action,
              BatchStepDone done) {
  if (auto refused = wait_bounds_error(action, {{"timeoutMs", payload.timeout_ms}, {"pollMs", payload.poll_ms}}))
    return done(std::move(*refused));
  // The callback can outlive the payload, so the selector gets its own storage; sharing it makes
  // copies of the callback cheap.
  auto selector = std::make_shared<const ElementSelector>(payload.selector);
  wait_for_snapshot_match(device.reads, payload,
                          [selector, action = std::string(action), done = std::move(done)](error::AppResult<SharedSnapshot> snapshot) {
                            if (!snapshot.ok()) return done(snapshot.error());
                            // The wait hands over a snapshot and not the element, so the selector
                            // is applied once more to get the node to report. If nothing is found
                            // in it, the step fails as not found.
                            auto element = first_matching_element(snapshot_or_empty(*snapshot), *selector);
                            if (!element) return done(no_match());
                            Json result = action_result(action);
                            result["match"] = compact_accessibility_node(*element);
                            done(std::move(result));
                          });
}

//! The fresh-read loop of assertNot and scrollUntilVisible: its deadline, pause and selector;
//! `after_read` decides on each snapshot.
class ReadLoop : public std::enable_shared_from_this<ReadLoop> {
 public:
  virtual ~ReadLoop() = default;

  // One turn of the loop. The stop is checked before every read, so a stop during a pause or a
  // drag ends the step here. The object must be owned by a shared_ptr, as shared_from_this() needs
  // one.
  void read() {
    if (device_.reads.stop.stop_requested())
      return done_(device_.reads.stopped ? device_.reads.stopped()
                                         : error::AppError::internal("The wait was stopped."));
    // The pending callback is what keeps the loop alive between turns. Once done_ has been called
    // and no new callback is waiting, the loop is released.
    device_.reads.refresh(options_, [self = shared_from_this()](error::AppResult<SharedSnapshot> snapshot) {
      if (!snapshot.ok()) return self->done_(snapshot.error());
      self->after_read(snapshot_or_empty(*snapshot));
    });
  }

 protected:
  ReadLoop(AccessibilityStepDevice device, const ElementSelectorPayload& selector, TreeReadOptions options,
           std::uint64_t timeout_ms, std::optional<std::uint64_t> poll_ms, BatchStepDone done)
      : device_(std::move(device)),
        selector_(selector),
        options_(std::move(options)),
        timeout_ms_(timeout_ms),
        poll_(poll_interval(poll_ms)),
        done_(std::move(done)) {
    // The deadline counts from construction, so the time taken by the first read and by any drags
    // is part of the time-out.
    deadline_ = runtime::deadline_after_ms(device_.reads.now(), timeout_ms_);
  }

  //! No further read is due: a time-out of 0, or the deadline reached.
  bool out_of_time() const { return timeout_ms_ == 0 || device_.reads.now() >= deadline_; }
  void read_after_pause() {
    // A stop cuts the pause short: read() then ends the loop.
    pause_unless_stopped(device_.reads, pause_before(device_.reads.now(), deadline_, poll_),
                         [self = shared_from_this()] { self->read(); });
  }
  // Must either call done_ or arrange another read; otherwise the step never answers. The snapshot
  // reference is good only during the call.
  virtual void after_read(const Json& snapshot) = 0;

  AccessibilityStepDevice device_;
  ElementSelector selector_;
  TreeReadOptions options_;
  std::uint64_t timeout_ms_;
  std::chrono::milliseconds poll_;
  BatchStepDone done_;
  Clock::time_point deadline_;
};

// Succeeds on the first snapshot without a match and fails only if the element is still there when
// time is up.
class AssertNotLoop final : public ReadLoop {
 public:
  AssertNotLoop(AccessibilityStepDevice device, const WaitForPayload& payload, BatchStepDone done)
      : ReadLoop(std::move(device), payload.selector, read_options(payload.source, payload.max_depth, payload.include_hidden),
                 payload.timeout_ms.value_or(kDefaultWaitTimeoutMs), payload.poll_ms, std::move(done)) {}

 private:
  void after_read(const Json& snapshot) override {
    // Looked at before the clock, so the final read still counts and a time-out of 0 means exactly
    // one look.
    if (!first_matching_element(snapshot, selector_)) return done_(action_result("assertNot"));
    if (out_of_time())
      return done_(error::AppError::bad_request("Accessibility element still matched the selector."));
    read_after_pause();
  }
};

//! The drag that brings more content into view, in fractions of the screen.
std::pair<control::NormalizedPoint, control::NormalizedPoint> scroll_drag(ScrollDirection direction) {
  switch (direction) {
    // Mind the axes when changing these: Down lowers y from 0.78 to 0.22, and Left likewise lowers
    // x from 0.78 to 0.22.
    case ScrollDirection::Down: return {{0.5, 0.78}, {0.5, 0.22}};
    case ScrollDirection::Up: return {{0.5, 0.22}, {0.5, 0.78}};
    case ScrollDirection::Left: return {{0.78, 0.5}, {0.22, 0.5}};
    case ScrollDirection::Right: return {{0.22, 0.5}, {0.78, 0.5}};
  }
  // Reached only by a value outside the enumerators; it then scrolls as Down does.
  return {{0.5, 0.78}, {0.5, 0.22}};
}

// Looks first and drags only when the element is not found, so an element already in the first
// snapshot is reported with a scrollCount of 0.
class ScrollLoop final : public ReadLoop {
 public:
  ScrollLoop(AccessibilityStepDevice device, const ScrollUntilVisiblePayload& payload, BatchStepDone done)
      : ReadLoop(std::move(device), payload.selector, read_options(payload.source, payload.max_depth, payload.include_hidden),
                 scroll_timeout_ms(payload), payload.poll_ms, std::move(done)),
        payload_(payload) {}

 private:
  void after_read(const Json& snapshot) override {
    if (auto element = first_matching_element(snapshot, selector_)) {
      return done_(Json{{"action", "scrollUntilVisible"},
                        {"match", compact_accessibility_node(*element)},
                        {"scrollCount", scroll_count_}});
    }
    // With a time-out of 0 the step ends here after one look and without a drag.
    if (out_of_time()) return done_(no_match());
    // Resolved only when a drag is due, so an invalid direction goes unreported if the element is
    // found first.
    auto direction = scroll_direction(payload_);
    if (!direction.ok()) return done_(direction.error());
    const auto [start, end] = scroll_drag(*direction);
    // One drag holds its worker no longer than any drag may.
    const std::uint64_t duration = std::min(scroll_duration_ms(payload_), control::kMaxDragMs);
    // The cast is needed because shared_from_this() gives a ReadLoop pointer, while the callback
    // uses scroll_count_ and the protected members through ScrollLoop.
    device_.drag(start, end, duration, scroll_steps(payload_), !android::is_android_id(device_.udid),
                 [self = std::static_pointer_cast<ScrollLoop>(shared_from_this())](error::AppResult<void> dragged) {
                   if (!dragged.ok()) return self->done_(dragged.error());
                   // Cached snapshots show the screen before the drag. Dropping them keeps a later
                   // query or describe from answering with the old content.
                   self->device_.invalidate();
                   ++self->scroll_count_;
                   // The clock is not checked between the drag and this read, so the effect of the
                   // last drag is always looked at, even past the deadline.
                   self->read_after_pause();
                 });
  }

  ScrollUntilVisiblePayload payload_;
  std::uint64_t scroll_count_ = 0;
};

// Answers from a single read without waiting. Finding nothing is a success with a count of 0, not
// an error.
void run_query(const AccessibilityStepDevice& device, const AccessibilityQueryPayload& payload, BatchStepDone done) {
  device.reads.cached(
      read_options(payload.source, payload.max_depth, payload.include_hidden),
      [selector = payload.selector, limit = payload.limit, done = std::move(done)](error::AppResult<SharedSnapshot> read) {
        if (!read.ok()) return done(read.error());
        const Json& snapshot = snapshot_or_empty(*read);
        // A missing limit gives 64, 0 becomes 1 and 2000 becomes 512.
        std::uint64_t collect = std::clamp<std::uint64_t>(limit.value_or(kDefaultQueryLimit), 1, kMaxQueryLimit);
        const auto index = selector.index;
        // An index replaces the limit, since reaching match 3 takes the first 4 matches. The
        // largest value is kept as it is, because adding 1 would wrap to 0.
        if (index) collect = *index == std::numeric_limits<std::uint64_t>::max() ? *index : *index + 1;
        // Keeps the conversion below from cutting off high bits where size_t is narrower than 64
        // bits.
        const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::size_t>::max());
        auto matches = collect_snapshot_query_matches(snapshot, ElementSelector(selector),
                                                      static_cast<std::size_t>(std::min(collect, cap)));
        if (index) {
          if (*index < matches.size()) {
            // Moved out first because assign() replaces the elements, the chosen one included.
            Json chosen = std::move(matches[static_cast<std::size_t>(*index)]);
            matches.assign(1, std::move(chosen));
          } else {
            // An index past the last match yields an empty list.
            matches.clear();
          }
        }
        Json source = nullptr;
        if (snapshot.is_object()) {
          if (auto found = snapshot.find("source"); found != snapshot.end()) source = *found;
        }
        // Taken before the matches are moved into the result, after which their size could no
        // longer be relied on.
        const std::size_t count = matches.size();
        done(Json{{"action", "query"}, {"count", count}, {"matches", std::move(matches)}, {"ok", true},
                  {"source", std::move(source)}});
      });
}

void run_describe(const AccessibilityStepDevice& device, const BatchStep::Describe& describe, BatchStepDone done) {
  device.reads.cached(read_options(describe.source, describe.max_depth, describe.include_hidden),
                      [done = std::move(done)](error::AppResult<SharedSnapshot> read) {
                        if (!read.ok()) return done(read.error());
                        done(Json{{"action", "describe"},
                                  {"snapshot", compact_accessibility_snapshot(snapshot_or_empty(*read))}});
                      });
}

}  // namespace

// Must name the same kinds as the switch in run_accessibility_batch_step. A kind listed only here
// ends in that function's internal error; one listed only there is sent to the input planner,
// which has no action for it.
bool is_accessibility_batch_step(const BatchStep& step) {
  switch (step.kind()) {
    case Kind::Tap:
    case Kind::Back:
    case Kind::WaitFor:
    case Kind::Assert:
    case Kind::AssertNot:
    case Kind::Query:
    case Kind::ScrollUntilVisible:
    case Kind::Describe:
      return true;
    default:
      return false;
  }
}

void run_accessibility_batch_step(const AccessibilityStepDevice& device, const BatchStep& step, BatchStepDone done) {
  switch (step.kind()) {
    case Kind::Tap: return run_tap(device, std::get<BatchStep::Tap>(step.step).payload, std::move(done));
    case Kind::Back: return run_back(device, std::get<BatchStep::Back>(step.step), std::move(done));
    case Kind::WaitFor: return run_wait(device, std::get<BatchStep::WaitFor>(step.step).payload, "waitFor", std::move(done));
    case Kind::Assert: return run_wait(device, std::get<BatchStep::Assert>(step.step).payload, "assert", std::move(done));
    case Kind::AssertNot:
      // The temporary pointer is gone when this statement ends; from then on the loop lives
      // through its own pending callbacks.
      return std::make_shared<AssertNotLoop>(device, std::get<BatchStep::AssertNot>(step.step).payload, std::move(done))
          ->read();
    case Kind::Query: return run_query(device, std::get<BatchStep::Query>(step.step).payload, std::move(done));
    case Kind::ScrollUntilVisible:
      return std::make_shared<ScrollLoop>(device, std::get<BatchStep::ScrollUntilVisible>(step.step).payload,
                                          std::move(done))
          ->read();
    case Kind::Describe: return run_describe(device, std::get<BatchStep::Describe>(step.step), std::move(done));
    default:
      return done(error::AppError::internal("`" + std::string(step.action()) + "` is not an accessibility step."));
  }
}

}  // namespace kelmora::batch_runner

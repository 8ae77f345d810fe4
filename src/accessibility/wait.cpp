/*
 * Runs the polling side of a wait for an accessibility element and fills in the defaults of wait
 * and scroll payloads. `wait_for_snapshot_match` turns a payload into a plan, and
 * `run_polling_wait` starts a `PollingWait` that goes round through callbacks: read, check the
 * snapshot, pause, read again. No thread blocks in that loop; each pending callback holds a shared
 * pointer to the wait, which is all that keeps it alive. The answer goes out through `done_`, so a
 * path that has called it must end there.
 */
#include "accessibility/wait.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace kelmora::accessibility {

using Json = nlohmann::json;

std::chrono::milliseconds poll_interval(std::optional<std::uint64_t> poll_ms) {
  const std::uint64_t ms = std::max(poll_ms.value_or(kDefaultPollMs), kMinimumPollMs);
  // Far beyond any wait; keeps the count within the duration's range.
  constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, kLongest)));
}

std::uint64_t scroll_timeout_ms(const ScrollUntilVisiblePayload& payload) {
  return payload.timeout_ms.value_or(kDefaultScrollTimeoutMs);
}
std::uint64_t scroll_duration_ms(const ScrollUntilVisiblePayload& payload) {
  return payload.duration_ms.value_or(kDefaultScrollDurationMs);
}
std::uint32_t scroll_steps(const ScrollUntilVisiblePayload& payload) {
  // Only an absent value gives 12; an explicit 0 becomes 1.
  return std::max<std::uint32_t>(payload.steps.value_or(kDefaultScrollSteps), 1);
}

error::AppResult<ScrollDirection> scroll_direction(const ScrollUntilVisiblePayload& payload) {
  const std::string direction = text::ascii_lower(payload.direction.value_or("down"));
  if (direction == "up") return ScrollDirection::Up;
  if (direction == "down") return ScrollDirection::Down;
  if (direction == "left") return ScrollDirection::Left;
  if (direction == "right") return ScrollDirection::Right;
  return error::AppError::bad_request("Unsupported scroll direction `" + direction + "`.");
}

std::optional<error::AppError> wait_bounds_error(std::string_view what, std::initializer_list<WaitField> fields) {
  for (const auto& [field, value] : fields) {
    // The limit itself passes: 120000 is accepted and 120001 refused. Absent fields are skipped,
    // and the order of `fields` decides which one the message names.
    if (value && *value > kMaxWaitMs)
      return error::AppError::bad_request(fmt::format("{} `{}` cannot be more than {}.", what, field, kMaxWaitMs));
  }
  return std::nullopt;
}

void pause_unless_stopped(const AccessibilityWaitReads& reads, std::chrono::steady_clock::duration delay,
                          std::function<void()> then) {
  using StopCallback = std::stop_callback<std::function<void()>>;
  // Shared by the timer's and the stop token's copies of `resume`, so it lives until both have let
  // go of it.
  struct Pause {
    std::atomic<bool> resumed{false};
    std::mutex mutex;
    std::unique_ptr<StopCallback> on_stop;
    std::function<void()> then;
  };
  auto pause = std::make_shared<Pause>();
  pause->then = std::move(then);
  // Whichever comes first goes on; the other finds nothing to do.
  auto resume = [pause] {
    // The exchange lets a single caller through, even when timer and stop arrive on two threads at
    // once.
    if (pause->resumed.exchange(true)) return;
    // `on_stop` holds a copy of `resume`, which holds `pause`: a cycle that is broken by taking
    // the callback out here. It is destroyed after the lock is released, because a stop callback's
    // destructor may wait for a call running on another thread.
    std::unique_ptr<StopCallback> dropped;
    {
      std::lock_guard lock(pause->mutex);
      dropped = std::move(pause->on_stop);
    }
    // Moved out so that its captures go when this call ends, not when the later of the two
    // callbacks lets go of `pause`.
    auto then = std::move(pause->then);
    then();
  };
  if (reads.stop.stop_possible()) {
    // Constructing the callback runs it at once if the stop was already requested, so this happens
    // before the mutex is taken; `resume` locks the same mutex.
    auto on_stop = std::make_unique<StopCallback>(
        reads.stop, [after = reads.after, resume] { after(std::chrono::milliseconds(0), resume); });
    std::lock_guard lock(pause->mutex);
    // If `resume` has already run, nobody would take the callback out again and the cycle would
    // stay. It is then left in the local pointer and destroyed on return.
    if (!pause->resumed.load()) pause->on_stop = std::move(on_stop);
  }
  reads.after(delay, resume);
}

namespace {

// Looked for anywhere in the lower-cased element type, so "RadioButton" counts through "button".
constexpr std::string_view kControlWords[] = {"button", "cell",   "checkbox", "control",   "link",
                                              "search", "slider", "switch",   "textfield", "text field"};

// An identifier alone names no control: static texts carry identifiers too, and the
// interactive form leaves them out.
bool names_a_control(const ElementSelectorPayload& selector) {
  if (selector.enabled || selector.checked || selector.focused || selector.selected) return true;
  if (!selector.element_type) return false;
  const std::string type = text::ascii_lower(*selector.element_type);
  return std::any_of(std::begin(kControlWords), std::end(kControlWords),
                     [&](std::string_view word) { return type.find(word) != std::string::npos; });
}

//! One wait: its deadline, whether the first read happened, and where the answer goes.
class PollingWait : public std::enable_shared_from_this<PollingWait> {
 public:
  PollingWait(AccessibilityWaitReads reads, PollingWaitPlan plan, TreeDone done)
      : reads_(std::move(reads)), plan_(std::move(plan)), selector_(plan_.selector), done_(std::move(done)) {
    // The deadline is set before the first read, so the time that read takes counts towards the
    // time-out.
    deadline_ = runtime::deadline_after_ms(reads_.now(), plan_.timeout_ms);
  }

  void read() {
    if (stopped()) return;
    const bool first = !read_once_;
    // Set before the read is started, as its callback may lead back here for the next one.
    read_once_ = true;
    auto self = shared_from_this();
    (first ? reads_.cached : reads_.refresh)(plan_.polling, [self](error::AppResult<SharedSnapshot> snapshot) {
      self->after_read(std::move(snapshot));
    });
  }

 private:
  //! Ends the wait with `stopped()` once its stop token has stopped.
  bool stopped() {
    // True means `done_` has been called, so the caller must return without answering again.
    if (!reads_.stop.stop_requested()) return false;
    done_(reads_.stopped ? reads_.stopped() : error::AppError::internal("The wait was stopped."));
    return true;
  }

  //! The poll interval, then the next read; a stop cuts it short.
  void pause() {
    pause_unless_stopped(reads_, plan_.poll, [self = shared_from_this()] { self->read(); });
  }

  void after_read(error::AppResult<SharedSnapshot> snapshot) {
    // Checked before the stop and the deadline, so a match in a read that came back late still
    // counts.
    if (!snapshot.ok() || matches(*snapshot)) return done_(std::move(snapshot));
    if (stopped()) return;
    // The deadline is tested before the pause and does not shorten it. With a time-out of 250, a
    // poll of 100 and instant reads, reads happen at 0, 100, 200 and 300 ms, and the one at 300 is
    // the last poll. A time-out of 0 polls once.
    if (plan_.timeout_ms != 0 && reads_.now() <= deadline_) return pause();
    if (!plan_.final_read) return done_(not_matched());
    auto self = shared_from_this();
    reads_.refresh(*plan_.final_read, [self](error::AppResult<SharedSnapshot> snapshot) {
      if (!snapshot.ok() || self->matches(*snapshot)) return self->done_(std::move(snapshot));
      self->done_(not_matched());
    });
  }

  // A successful read that carries no snapshot counts as no match.
  bool matches(const SharedSnapshot& snapshot) const { return snapshot && first_matching_element(*snapshot, selector_); }

  static error::AppError not_matched() { return error::AppError::not_found("No accessibility element matched."); }

  AccessibilityWaitReads reads_;
  PollingWaitPlan plan_;
  // Built from `plan_.selector`, so it must stay declared after `plan_`.
  ElementSelector selector_;
  TreeDone done_;
  std::chrono::steady_clock::time_point deadline_;
  bool read_once_ = false;
};

}  // namespace

bool wait_uses_interactive_reads(const WaitForPayload& payload) {
  // The interactive form leaves elements out, so an index could land on a different element there.
  if (!names_a_control(payload.selector) || payload.selector.index) return false;
  if (payload.include_hidden.value_or(false)) return false;
  return !payload.source || *payload.source == "auto" || *payload.source == "native-ax";
}

void run_polling_wait(const AccessibilityWaitReads& reads, PollingWaitPlan plan, TreeDone done) {
  // `read` calls `shared_from_this`, so the wait has to be owned by a shared pointer from the
  // start.
  std::make_shared<PollingWait>(reads, std::move(plan), std::move(done))->read();
}

void wait_for_snapshot_match(const AccessibilityWaitReads& reads, const WaitForPayload& payload, TreeDone done) {
  PollingWaitPlan plan;
  plan.selector = payload.selector;
  plan.timeout_ms = payload.timeout_ms.value_or(kDefaultWaitTimeoutMs);
  plan.poll = poll_interval(payload.poll_ms);
  const TreeReadOptions full{payload.source, payload.max_depth, payload.include_hidden.value_or(false), false};
  if (wait_uses_interactive_reads(payload)) {
    // An absent depth becomes 8 for the polls but stays absent in the final read, so an element
    // deeper than that can still be found at the end.
    plan.polling = {payload.source, payload.max_depth.value_or(kInteractiveReadDepth), false, true};
    plan.final_read = full;
  } else {
    // No final read here: it would repeat the options just polled with.
    plan.polling = full;
  }
  run_polling_wait(reads, std::move(plan), std::move(done));
}

}  // namespace kelmora::accessibility

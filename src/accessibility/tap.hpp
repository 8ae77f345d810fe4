#pragma once
// A tap named by coordinates or by an element selector: one normalized screen point, a touch
// down and up there (Return on an Apple TV simulator), the device's cached snapshots dropped
// before and after the touch, and optionally a wait for an expected element afterwards. An
// element is taken from a recent interactive snapshot when one holds it, else waited for; of
// several matches the one a person would mean is chosen (a control over a container, on
// screen over off screen, larger over smaller).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/wait.hpp"
#include "error/app_error.hpp"
#include "json/schema.hpp"

namespace kelmora::accessibility {

// The step payloads are the batch module's, named in api::routes.
using api::routes::TapElementPayload;


inline constexpr std::uint64_t kDefaultTapHoldMs = 20;

//! A point as fractions 0..1 of the root element's width and height, from the top-left corner.
struct TapPoint {
  double x = 0;
  double y = 0;
  bool operator==(const TapPoint&) const = default;
};

//! The key's value as a double when it is a JSON number; `NotFound` "Missing numeric frame
//! field `<key>`." otherwise.
error::AppResult<double> number_field(const nlohmann::json& object, std::string_view key);

//! 2 for a control role ("button", "cell", "checkbox", "link", "switch", "toggle", "slider",
//! "textfield"), 0 for a container ("application", "window", "group"), else 1; the role text is
//! "role", else "type", ASCII lower-cased.
int actionability_rank(const nlohmann::json& node);
//! Against the root rectangle 0..W × 0..H: 3 wholly inside, 2 centre inside (and origin not
//! negative), 1 overlapping, else 0 (also for a missing, unreadable or empty frame).
int visibility_rank(const nlohmann::json& node, double width, double height);
//! The frame's area inside the root rectangle, rounded (halves away from zero).
double visible_area(const nlohmann::json& node, double width, double height);

//! The tap point of the element the selector names in `snapshot`: with an index the n-th match
//! across the roots, else the best-ranked match of the first root that has one; the centre of
//! its frame relative to that root's size, clamped to 0..1. A root whose width or height is not
//! above zero gives `NotFound` "Accessibility root frame is empty." rather than a point.
error::AppResult<TapPoint> tap_point_from_snapshot(const nlohmann::json& snapshot, const ElementSelector& selector);

//! The device side of a tap; the routes' bindings give the real one.
struct TapDevice {
  //! The recent interactive-only snapshot of the device, when the cache holds one.
  std::function<std::optional<nlohmann::json>()> recent_interactive_snapshot;
  //! Drops the device's cached snapshots and moves its generation on.
  std::function<void()> invalidate;
  //! Touch down, hold, touch up at the point (Return on an Apple TV simulator).
  std::function<void(TapPoint point, std::uint64_t hold_ms, std::function<void(error::AppResult<void>)> done)> touch;
};

//! Waits for the tap's element: interactive-only reads (the first cached), and where allowed
//! (no index, no hidden elements, source absent, "auto" or "native-ax") one full read at the end.
void wait_for_tap_snapshot_match(const AccessibilityWaitReads& reads, const ElementSelectorPayload& selector,
                                 std::optional<std::string> source, std::optional<std::uint64_t> max_depth,
                                 bool include_hidden, std::uint64_t timeout_ms, std::chrono::milliseconds poll,
                                 TreeDone done);

//! What a tap gives: none, or the compact record of the element that satisfied "expect".
using TapDone = std::function<void(error::AppResult<std::optional<nlohmann::json>>)>;

//! The longest hold a tap may ask for ("durationMs"); past it `BadRequest` "Tap `durationMs` cannot
//! be more than 120000." before anything is read or touched. Its waits are bounded likewise
//! (`kMaxWaitMs`): "Tap `waitTimeoutMs` …", "Tap `pollMs` …", "Tap `expect` `timeoutMs` …".
inline constexpr std::uint64_t kMaxTapHoldMs = 120'000;

void perform_tap_payload(const AccessibilityWaitReads& reads, const TapDevice& device, const TapElementPayload& payload,
                         TapDone done);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::number_field;
using accessibility::tap_point_from_snapshot;
using accessibility::wait_for_tap_snapshot_match;
using accessibility::perform_tap_payload;
}  // namespace kelmora::api::routes

/*
 * Turns a tap request into a point given as fractions of the root's size, sends the touch and, if
 * asked, waits for an expected element afterwards. A selector takes precedence over coordinates.
 * Its element is sought first in a recent interactive snapshot and then by a polling wait, and the
 * best match supplies the point. Both routes meet in touch_and_expect, which reports the outcome
 * through `done`, with failures passed as error values.
 */
#include "accessibility/tap.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>

#include "text/ascii.hpp"

namespace kelmora::accessibility {

using Json = nlohmann::json;

namespace {

// Substrings of a lower-cased role, tested before the container words. A role that holds both
// kinds, such as "buttongroup", therefore ranks as a control.
constexpr std::string_view kControlRoles[] = {"button", "cell", "checkbox", "link", "switch", "toggle", "slider", "textfield"};
constexpr std::string_view kContainerRoles[] = {"application", "window", "group"};

error::AppError no_match() { return error::AppError::not_found("No accessibility element matched."); }
error::AppError empty_root() { return error::AppError::not_found("Accessibility root frame is empty."); }

//! "frame", else "frameInScreen".
const Json* frame_of(const Json& node) {
  if (!node.is_object()) return nullptr;
  for (const char* key : {"frame", "frameInScreen"}) {
    auto found = node.find(key);
    // Presence decides, not content: a "frame" that turns out to lack numbers is still the one
    // used.
    if (found != node.end()) return &*found;
  }
  return nullptr;
}

struct Rect {
  double x, y, width, height;
};

// All four numbers or nothing, so callers never work with a partly filled rectangle.
std::optional<Rect> rect_of(const Json& node) {
  const Json* frame = frame_of(node);
  if (!frame) return std::nullopt;
  Rect r{};
  double* out[] = {&r.x, &r.y, &r.width, &r.height};
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto value = number_field(*frame, keys[i]);
    if (!value.ok()) return std::nullopt;
    *out[i] = *value;
  }
  return r;
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

//! The root's width and height, each a number, checked in that order.
error::AppResult<std::pair<double, double>> root_size(const Json& root) {
  const Json* frame = frame_of(root);
  if (!frame) return error::AppError::not_found("Accessibility root does not expose a frame.");
  // Read field by field rather than through rect_of, because the root needs no position here and
  // the error should name the missing field.
  auto width = number_field(*frame, "width");
  if (!width.ok()) return width.error();
  auto height = number_field(*frame, "height");
  if (!height.ok()) return height.error();
  return std::pair{*width, *height};
}

bool valid_tap_coordinate(double v) { return std::isfinite(v) && !(v < 0); }

//! A match's standing: actionability, then visibility, then visible area.
struct Standing {
  int actionability;
  int visibility;
  double area;
  // Later criteria count only when the earlier ones tie: a barely visible button beats a fully
  // visible label. Equal standings give false both ways.
  bool beats(const Standing& other) const {
    if (actionability != other.actionability) return actionability > other.actionability;
    if (visibility != other.visibility) return visibility > other.visibility;
    return area > other.area;
  }
};

}  // namespace

error::AppResult<double> number_field(const Json& object, std::string_view key) {
  if (object.is_object()) {
    auto found = object.find(key);
    if (found != object.end() && found->is_number()) return found->get<double>();
  }
  return error::AppError::not_found("Missing numeric frame field `" + std::string(key) + "`.");
}

int actionability_rank(const Json& node) {
  std::string role;
  if (node.is_object()) {
    // "type" is consulted only when "role" is absent. A "role" that is not a string leaves the
    // text empty, which gives the middle rank 1.
    auto found = node.find("role");
    if (found == node.end()) found = node.find("type");
    if (found != node.end() && found->is_string()) role = text::ascii_lower(found->get<std::string>());
  }
  if (contains_any(role, kControlRoles)) return 2;
  if (contains_any(role, kContainerRoles)) return 0;
  return 1;
}

// In a root of 100 by 200, with y 0 and height 20: x 10, width 20 lies wholly inside and gives 3;
// x 60, width 60 has its centre at 90 and gives 2; x 90, width 40 has its centre at 110 and gives
// 1; x 100 lies outside and gives 0. A negative x or y rules out rank 2 even when the centre is
// visible.
int visibility_rank(const Json& node, double W, double H) {
  auto r = rect_of(node);
  if (!r || r->width <= 0 || r->height <= 0) return 0;
  const auto [x, y, w, h] = *r;
  if (x >= 0 && y >= 0 && x + w <= W && y + h <= H) return 3;
  const double cx = x + w / 2, cy = y + h / 2;
  if (cx >= 0 && cx <= W && cy >= 0 && cy <= H && x >= 0 && y >= 0) return 2;
  if (x < W && y < H && x + w > 0 && y + h > 0) return 1;
  return 0;
}

double visible_area(const Json& node, double W, double H) {
  auto r = rect_of(node);
  if (!r || r->width <= 0 || r->height <= 0) return 0;
  // The frame is clipped to the root: x 60, width 60 in a root 100 wide leaves 40, and with a
  // visible height of 20 the area is 800.
  const double vw = std::min(r->x + r->width, W) - std::max(r->x, 0.0);
  const double vh = std::min(r->y + r->height, H) - std::max(r->y, 0.0);
  // Both sides are tested before multiplying, since two negative sides would give a positive area.
  if (!(vw > 0 && vh > 0)) return 0;
  return std::round(vw * vh);
}

error::AppResult<TapPoint> tap_point_from_snapshot(const Json& snapshot, const ElementSelector& selector) {
  const Json* roots = snapshot.is_object() && snapshot.contains("roots") ? &snapshot["roots"] : nullptr;
  if (!roots || !roots->is_array()) return error::AppError::not_found("Accessibility snapshot does not contain roots.");
  // Declared outside the loop so that numbering runs on through the roots. If narrowing leaves
  // three matches in the first root, index 4 is the second match of the next one.
  std::uint64_t counter = 0;
  for (const auto& root : *roots) {
    // Needed before matching, because visibility is ranked against this size. A root without a
    // numeric size ends the search with an error, even if later roots could match.
    auto size = root_size(root);
    if (!size.ok()) return size.error();
    const auto [W, H] = *size;
    const Json* chosen = nullptr;
    const bool narrowed = narrows_matches(selector.payload());
    if (auto index = selector.payload().index; index && narrowed) {
      for (const Json* match : counted_matches(root, selector))
        if (counter++ == *index) {
          chosen = match;
          break;
        }
    } else if (index) {
      chosen = indexed_matching_node(root, selector, counter);
    } else {
      std::vector<const Json*> matches;
      if (narrowed) matches = counted_matches(root, selector);
      else collect_matching_nodes(root, selector, matches);
      std::optional<Standing> best;
      for (const Json* match : matches) {
        const Standing standing{actionability_rank(*match), visibility_rank(*match, W, H), visible_area(*match, W, H)};
        // Being strict, the comparison keeps the earliest match when standings are equal.
        if (!best || standing.beats(*best)) {
          best = standing;
          chosen = match;
        }
      }
    }
    // The first root that yields an element settles the tap; matches in later roots are not
    // compared with it.
    if (!chosen) continue;
    const Json* frame = frame_of(*chosen);
    if (!frame) return error::AppError::not_found("Matched element does not expose a frame.");
    double values[4];
    // The order must agree with the names unpacked below. It also decides which missing field the
    // error reports.
    const char* keys[] = {"x", "width", "y", "height"};
    for (int i = 0; i < 4; ++i) {
      auto value = number_field(*frame, keys[i]);
      if (!value.ok()) return value.error();
      values[i] = *value;
    }
    // A root without area gives no point to divide by.
    if (!(W > 0) || !(H > 0)) return empty_root();
    const auto [x, width, y, height] = values;
    // The centre of the element as a fraction of the root: x 300, width 100 in a root 400 wide
    // gives 350 / 400 = 0.875. A centre outside the root is moved to its edge.
    return TapPoint{std::clamp((x + width / 2) / W, 0.0, 1.0), std::clamp((y + height / 2) / H, 0.0, 1.0)};
  }
  return no_match();
}

void wait_for_tap_snapshot_match(const AccessibilityWaitReads& reads, const ElementSelectorPayload& selector,
                                 std::optional<std::string> source, std::optional<std::uint64_t> max_depth,
                                 bool include_hidden, std::uint64_t timeout_ms, std::chrono::milliseconds poll,
                                 TreeDone done) {
  PollingWaitPlan plan;
  plan.selector = selector;
  plan.timeout_ms = timeout_ms;
  plan.poll = poll;
  // The innermost of nested matches is found only in the whole tree: the interactive form leaves
  // out what a control holds.
  const bool interactive = !selector.innermost.value_or(false);
  plan.polling = {source, max_depth, include_hidden, interactive};
  // The last read asks for the full tree, where elements that the interactive form leaves out can
  // still match. An index rules it out, because the extra nodes could shift the count.
  const bool full_read = interactive && !selector.index && !include_hidden &&
                         (!source || *source == "auto" || *source == "native-ax");
  if (full_read) plan.final_read = TreeReadOptions{source, max_depth, include_hidden, false};
  run_polling_wait(reads, std::move(plan), std::move(done));
}

namespace {

//! One tap after its point is known: invalidate, touch, invalidate, then the expectation.
void touch_and_expect(const AccessibilityWaitReads& reads, const TapDevice& device, const TapElementPayload& payload,
                      TapPoint point, TapDone done) {
  // One invalidation comes before the touch and one after it, since a read made while the touch is
  // under way may not show its effect yet.
  device.invalidate();
  // The callback may run after this function has returned, so it captures copies and no references
  // to the parameters.
  device.touch(point, payload.duration_ms.value_or(kDefaultTapHoldMs),
               [reads, invalidate = device.invalidate, expect = payload.expect, done](error::AppResult<void> touched) {
                 // A failed touch skips the second invalidation and the expectation.
                 if (!touched.ok()) return done(touched.error());
                 invalidate();
                 if (!expect) return done(std::optional<Json>());
                 WaitForPayload wait = *expect;
                 // Source and depth are filled in only where the request left them out.
                 if (!wait.source) wait.source = "native-ax";
                 if (!wait.max_depth) wait.max_depth = kInteractiveReadDepth;
                 // Shared because the callback must be copyable and the selector has to live until
                 // the wait ends.
                 auto selector = std::make_shared<ElementSelector>(wait.selector);
                 wait_for_snapshot_match(reads, wait, [selector, done](error::AppResult<SharedSnapshot> snapshot) {
                   if (!snapshot.ok()) return done(snapshot.error());
                   // The wait delivers a snapshot, not the element, so the match is looked up
                   // again in it.
                   auto element = first_matching_element(**snapshot, *selector);
                   if (!element) return done(no_match());
                   done(std::optional<Json>(compact_accessibility_node(*element)));
                 });
               });
}

void tap_by_coordinates(const AccessibilityWaitReads& reads, const TapDevice& device, const TapElementPayload& payload,
                        TapDone done) {
  // The caller must have checked that both coordinates are present; they are read here without a
  // test.
  const double x = *payload.x, y = *payload.y;
  if (!valid_tap_coordinate(x) || !valid_tap_coordinate(y))
    return done(error::AppError::bad_request("Tap coordinates must be finite non-negative numbers."));
  // Coordinates count as fractions unless the request says otherwise, so an x of 300 without
  // `normalized` set to false becomes 1.0. Negative values were refused above, which leaves only
  // the upper bound to cap.
  if (payload.normalized.value_or(true)) return touch_and_expect(reads, device, payload, {std::min(x, 1.0), std::min(y, 1.0)}, done);
  // Absolute coordinates need the root's size, hence a read of the tree, with the last flag asking
  // for the full form.
  const TreeReadOptions options{payload.source, payload.max_depth, payload.include_hidden.value_or(false), false};
  reads.cached(options, [reads, device, payload, x, y, done](error::AppResult<SharedSnapshot> read) {
    if (!read.ok()) return done(read.error());
    const Json& snapshot = **read;
    const Json* roots = snapshot.is_object() && snapshot.contains("roots") ? &snapshot["roots"] : nullptr;
    if (!roots || !roots->is_array() || roots->empty())
      return done(error::AppError::not_found("Accessibility snapshot does not contain a root."));
    auto size = root_size((*roots)[0]);
    if (!size.ok()) return done(size.error());
    const auto [width, height] = *size;
    if (!(width > 0) || !(height > 0)) return done(empty_root());
    // In a root 300 wide, an x of 150 becomes 0.5 and an x of 450 is held at 1.0.
    touch_and_expect(reads, device, payload, {std::clamp(x / width, 0.0, 1.0), std::clamp(y / height, 0.0, 1.0)}, done);
  });
}

void tap_by_element(const AccessibilityWaitReads& reads, const TapDevice& device, const TapElementPayload& payload,
                    TapDone done) {
  auto selector = std::make_shared<ElementSelector>(payload.selector);
  // The recent snapshot holds just the interactive form, which may lack nodes inside a control, so
  // an innermost request goes straight to the wait.
  auto recent = payload.selector.innermost.value_or(false) ? std::nullopt : device.recent_interactive_snapshot();
  if (recent) {
    auto point = tap_point_from_snapshot(*recent, *selector);
    // A failure on the recent snapshot is not reported: the element may have appeared since, so
    // the wait below decides.
    if (point.ok()) return touch_and_expect(reads, device, payload, *point, std::move(done));
  }
  wait_for_tap_snapshot_match(reads, payload.selector, payload.source, payload.max_depth,
                              payload.include_hidden.value_or(false), payload.wait_timeout_ms.value_or(0),
                              poll_interval(payload.poll_ms),
                              [reads, device, payload, selector, done](error::AppResult<SharedSnapshot> snapshot) {
                                if (!snapshot.ok()) return done(snapshot.error());
                                // The wait can succeed and this still fail, for example when the
                                // matched element has no frame.
                                auto point = tap_point_from_snapshot(**snapshot, *selector);
                                if (!point.ok()) return done(point.error());
                                touch_and_expect(reads, device, payload, *point, done);
                              });
}

}  // namespace

void perform_tap_payload(const AccessibilityWaitReads& reads, const TapDevice& device, const TapElementPayload& payload,
                         TapDone done) {
  // A hold time equal to the limit is accepted.
  if (payload.duration_ms && *payload.duration_ms > kMaxTapHoldMs)
    return done(error::AppError::bad_request("Tap `durationMs` cannot be more than 120000."));
  if (auto refused = wait_bounds_error("Tap", {{"waitTimeoutMs", payload.wait_timeout_ms}, {"pollMs", payload.poll_ms}}))
    return done(std::move(*refused));
  // Checked before the tap is sent, so a request with a bad expectation fails without touching the
  // device.
  if (payload.expect) {
    if (auto refused = wait_bounds_error("Tap `expect`", {{"timeoutMs", payload.expect->timeout_ms},
                                                         {"pollMs", payload.expect->poll_ms}}))
      return done(std::move(*refused));
  }
  if (!payload.selector.empty()) return tap_by_element(reads, device, payload, std::move(done));
  // Reached only without a selector. A single coordinate is not enough and falls through to the
  // error.
  if (payload.x && payload.y) return tap_by_coordinates(reads, device, payload, std::move(done));
  done(error::AppError::bad_request("Tap requires `x` and `y` or a selector."));
}

}  // namespace kelmora::accessibility

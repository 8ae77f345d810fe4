/*
 * Finds the accessibility element under a screen point and answers with a snapshot holding just
 * that element. The route reads the query, then hands the point to `accessibility_point_value`,
 * which picks the reads by the kind of device. An Android tree is searched straight away; a
 * simulator's hit test is passed on as it is unless its frame looks unreliable, in which case a
 * second read fetches the tree for the same search. The search returns pointers into the tree it
 * was given, so that tree must stay alive until the found node has been copied.
 */
#include "api/routes/accessibility_point.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "android/android_management.hpp"
#include "api/error_response.hpp"
#include "api/query_reader.hpp"

namespace kelmora::api::routes {

using accessibility::SnapshotDone;
using foreground::ProbePoint;

using Json = nlohmann::json;

namespace {

// These bounds are compared directly with frame values, so they are in the units of the query's x
// and y.
constexpr double kCornerReach = 64;
constexpr double kSmallRoot = 240;
// Used for the second read when the query names no depth; a depth in the query wins, even 0.
constexpr std::uint64_t kTreeSearchDepth = 4;

struct Frame {
  double x, y, width, height;
};

//! The node's "frame", else "frameInScreen": none when it has neither key.
const Json* frame_member(const Json& node) {
  if (!node.is_object()) return nullptr;
  // The presence of the key decides, not its value: a node with a null "frame" and a good
  // "frameInScreen" yields the null one, which `read_frame` then rejects.
  for (const char* key : {"frame", "frameInScreen"}) {
    auto found = node.find(key);
    if (found != node.end()) return &*found;
  }
  return nullptr;
}

std::optional<Frame> read_frame(const Json& frame) {
  if (!frame.is_object()) return std::nullopt;
  double values[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto found = frame.find(keys[i]);
    // One missing or non-numeric value rejects the whole frame; nothing is filled in with 0.
    if (found == frame.end() || !found->is_number()) return std::nullopt;
    values[i] = found->get<double>();
  }
  return Frame{values[0], values[1], values[2], values[3]};
}

// The finite check rejects NaN and infinities, which the comparison alone would partly let
// through. Negative zero passes.
bool valid_point_coordinate(double v) { return std::isfinite(v) && !(v < 0); }

}  // namespace

// Depth-first search that returns a pointer into `node`. With x 10 and width 20, a point at 10 or
// 29.9 is inside and one at 30 is not, so two elements sharing an edge do not both claim it.
const Json* deepest_node_at_point(const Json& node, double x, double y) {
  const Json* frame = frame_member(node);
  bool hit = false;
  if (frame) {
    auto f = read_frame(*frame);
    if (!f) return nullptr;
    hit = f->width > 0 && f->height > 0 && f->x <= x && x < f->x + f->width && f->y <= y && y < f->y + f->height;
    if (!hit) return nullptr;
  }
  if (node.is_object()) {
    auto children = node.find("children");
    if (children != node.end() && children->is_array()) {
      for (auto child = children->rbegin(); child != children->rend(); ++child)
        if (const Json* found = deepest_node_at_point(*child, x, y)) return found;
    }
  }
  // `hit` is still false for a node without a frame, so such a node passes on a child's match but
  // is not itself the answer.
  return hit ? &node : nullptr;
}

error::AppResult<Json> accessibility_point_snapshot(const Json& snapshot, double x, double y) {
  // The `contains` check must come first: on a const object, `[]` requires the key to exist.
  const Json* roots = snapshot.is_object() && snapshot.contains("roots") ? &snapshot["roots"] : nullptr;
  if (!roots || !roots->is_array()) return error::AppError::not_found("Accessibility snapshot does not contain roots.");
  const Json* found = nullptr;
  // Roots are tried last to first, as children are, and the loop stops at the first root that
  // gives a match.
  for (auto root = roots->rbegin(); root != roots->rend() && !found; ++root) found = deepest_node_at_point(*root, x, y);
  if (!found) return error::AppError::not_found("No accessibility element contains the point.");
  // Copies the node before removing its children, as the snapshot is const and belongs to the
  // caller.
  Json element = *found;
  if (element.is_object()) element.erase("children");
  Json out = {{"roots", Json::array({std::move(element)})}};
  for (const char* key : {"source", "availableSources", "requestedSource", "fallbackReason", "inspector", "includeHidden"}) {
    auto value = snapshot.find(key);
    if (value != snapshot.end()) out[key] = *value;
  }
  return out;
}

// A lone root at (0, 0) sized 200 × 100 is small, so the tree is searched. At 390 × 844 it is not
// small: a point at x 400 lies beyond it and triggers the search, while (100, 100) keeps the hit
// test. Several roots, or an unreadable frame, keep it too.
bool hit_test_needs_tree_search(const Json& hit_test, double x, double y) {
  if (!hit_test.is_object()) return false;
  auto roots = hit_test.find("roots");
  if (roots == hit_test.end() || !roots->is_array() || roots->size() != 1) return false;
  const Json* frame = frame_member((*roots)[0]);
  if (!frame) return false;
  auto f = read_frame(*frame);
  if (!f) return false;
  if (!(f->x <= kCornerReach && f->y <= kCornerReach && f->width > 0 && f->height > 0)) return false;
  const bool small = f->width <= kSmallRoot && f->height <= kSmallRoot;
  const bool beyond = x > f->x + f->width || y > f->y + f->height;
  return small || beyond;
}

void accessibility_point_value(const AccessibilityPointReads& reads, std::string udid, AccessibilityPointQuery query,
                               SnapshotDone done) {
  if (!valid_point_coordinate(query.x) || !valid_point_coordinate(query.y))
    return done(error::AppError::bad_request("`x` and `y` must be finite non-negative numbers."));
  if (android::is_android_id(udid)) {
    return reads.android([query, done](error::AppResult<Json> tree) {
      if (!tree.ok()) return done(std::move(tree));
      done(accessibility_point_snapshot(*tree, query.x, query.y));
    });
  }
  reads.native(ProbePoint{query.x, query.y}, query.max_depth,
               [native = reads.native, query, done](error::AppResult<Json> hit_test) {
                 // An error ends here as well: a failed hit test is reported, not followed by a
                 // tree read.
                 if (!hit_test.ok() || !hit_test_needs_tree_search(*hit_test, query.x, query.y)) return done(std::move(hit_test));
                 // No point means a read of the tree instead of a hit test. Its result replaces
                 // the first answer, including when it is an error or holds no match.
                 native(std::nullopt, query.max_depth.value_or(kTreeSearchDepth), [query, done](error::AppResult<Json> tree) {
                   if (!tree.ok()) return done(std::move(tree));
                   done(accessibility_point_snapshot(*tree, query.x, query.y));
                 });
               });
}

// Values that do not parse are reported before missing ones: a bad "maxDepth" without "x" is
// answered for "maxDepth".
void accessibility_point(const AppState& state, http::Request request, http::Responder respond) {
  auto query = QueryString::parse(request.query);
  if (!query.ok()) return respond(query_rejection(query.error()));
  auto x = query->number("x");
  if (!x.ok()) return respond(query_rejection(x.error()));
  auto y = query->number("y");
  if (!y.ok()) return respond(query_rejection(y.error()));
  auto max_depth = query->unsigned_integer("maxDepth");
  if (!max_depth.ok()) return respond(query_rejection(max_depth.error()));
  if (!*x) return respond(query_rejection("missing field `x`"));
  if (!*y) return respond(query_rejection("missing field `y`"));
  std::string udid(request.param("udid").value_or(""));
  const AccessibilityPointQuery point{**x, **y, *max_depth};
  accessibility_point_value(accessibility_point_reads(state, udid), udid, point, [respond](error::AppResult<Json> answer) {
    if (!answer.ok()) return respond(error_response(answer.error()));
    respond(http::Response::json(200, answer->dump()));
  });
}

}  // namespace kelmora::api::routes

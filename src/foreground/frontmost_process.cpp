/*
 * Finds the process id behind the screen by searching accessibility snapshots, as a chain of
 * callbacks. The whole-screen read goes first; its failure ends the lookup, and only a successful
 * read with no usable id leads on to the point probes. Probing keeps the state of that second
 * phase and starts a read only once the previous one has answered or run out of time. Both phases
 * search the snapshot's "roots" with the same depth-first walk. Probe positions are in points,
 * worked out from the display's pixel size.
 */
#include "foreground/frontmost_process.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/timer.hpp"
#include "simulators/registry.hpp"

namespace kelmora::foreground {

using Json = nlohmann::json;

namespace {

constexpr double kDefaultCentreX = 201;
constexpr double kDefaultHeight = 874;

std::optional<std::int64_t> node_process_identifier(const Json& node) {
  if (!node.is_object()) return std::nullopt;
  auto pid = node.find("pid");
  if (pid == node.end()) return std::nullopt;
  std::int64_t value;
  // Tested first because the JSON library's is_number_integer also accepts unsigned values; the
  // range check has to come before the cast. Floats such as 412.0 and strings end up as no
  // identifier.
  if (pid->is_number_unsigned()) {
    if (pid->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    value = static_cast<std::int64_t>(pid->get<std::uint64_t>());
  } else if (pid->is_number_integer()) {
    value = pid->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return value;
}

std::optional<double> number_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

std::optional<std::int64_t> identifier_in_snapshot(const Json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  auto roots = snapshot.find("roots");
  if (roots == snapshot.end()) return std::nullopt;
  return process_identifier_in_nodes(*roots);
}

//! One probe after the other; holds the last failure.
struct Probing : std::enable_shared_from_this<Probing> {
  FrontmostLookup lookup;
  ProbePoints points{};
  std::size_t next = 0;
  std::optional<std::string> failure;
  ProcessIdentifierDone done;

  void step() {
    if (next == points.size()) {
      if (failure) return done(ProcessIdentifierResult(std::move(*failure)));
      return done(ProcessIdentifierResult(std::optional<std::int64_t>()));
    }
    // Advancing before the read makes the step() in the callback move on to the next point.
    const ProbePoint point = points[next++];
    // The callback's copy of this pointer keeps the state alive between probes.
    auto self = shared_from_this();
    runtime::with_time_limit<error::AppResult<Json>>(
        lookup.after, lookup.probe_limit,
        [read = lookup.read, point](std::function<void(error::AppResult<Json>)> finish) { read(point, std::move(finish)); },
        [self](std::optional<error::AppResult<Json>> answer) {
          // A time-out leaves `failure` as it was, so four time-outs end as "none", not as a
          // failure. A later read without an id does not clear an earlier failure either.
          if (answer) {
            if (!answer->ok()) {
              self->failure = answer->error().message();
            } else if (auto pid = identifier_in_snapshot(**answer)) {
              return self->done(ProcessIdentifierResult(std::optional<std::int64_t>(*pid)));
            }
          }
          self->step();
        });
  }
};

}  // namespace

std::optional<std::int64_t> process_identifier_in_nodes(const Json& nodes) {
  if (!nodes.is_array()) return std::nullopt;
  for (const auto& node : nodes) {
    if (auto pid = node_process_identifier(node)) return pid;
    if (!node.is_object()) continue;
    auto children = node.find("children");
    if (children == node.end()) continue;
    // A node with pid 0 whose child has pid 412 yields 412, even if the next sibling carries pid
    // 9.
    if (auto pid = process_identifier_in_nodes(*children)) return pid;
  }
  return std::nullopt;
}

ProbePoints probe_points_for_display(std::optional<double> width, std::optional<double> height) {
  double cx = kDefaultCentreX, h = kDefaultHeight;
  const bool usable = width && height && std::isfinite(*width) && std::isfinite(*height) && *width > 0 && *height > 0;
  if (usable) {
    const double lo = std::min(*width, *height), hi = std::max(*width, *height);
    // Comparing the shorter and longer side gives the same scale in portrait and landscape. For
    // 1206 × 2622 it is 3, so h = 874 and cx = 201, and the probes fall at y = 820, 846, 92
    // (157.32 capped) and 437.
    const double scale = lo <= 1320 && hi >= 1800 ? 3 : (lo >= 700 && hi >= 1000 ? 2 : 1);
    h = *height / scale;
    cx = std::max(*width / scale * 0.5, 1.0);
  }
  // Keeps the upper bound from dropping below the lower bound of 1 on tiny displays.
  const double hmax = std::max(h, 1.0);
  auto bounded = [](double y, double upper) { return std::min(std::max(y, 1.0), upper); };
  return {{{cx, bounded(h - 54, hmax)}, {cx, bounded(h - 28, hmax)}, {cx, bounded(h * 0.18, 92)}, {cx, bounded(h * 0.5, hmax)}}};
}

ProbePoints probe_points_for_session_snapshot(const Json& session_snapshot) {
  return probe_points_for_display(number_of(session_snapshot, "displayWidth"), number_of(session_snapshot, "displayHeight"));
}

void frontmost_process_identifier_from_points(FrontmostLookup lookup, ProcessIdentifierDone done) {
  auto probing = std::make_shared<Probing>();
  // Must run before `lookup` is moved from on the next line.
  probing->points = lookup.points();
  probing->lookup = std::move(lookup);
  probing->done = std::move(done);
  probing->step();
}

void frontmost_process_identifier(FrontmostLookup lookup, ProcessIdentifierDone done) {
  // A separate copy, since `lookup` itself is moved into the callback passed to this call.
  auto read = lookup.read;
  read(std::nullopt, [lookup = std::move(lookup), done = std::move(done)](error::AppResult<Json> snapshot) mutable {
    if (!snapshot.ok()) return done(ProcessIdentifierResult(snapshot.error().message()));
    if (auto pid = identifier_in_snapshot(*snapshot)) return done(ProcessIdentifierResult(std::optional<std::int64_t>(*pid)));
    frontmost_process_identifier_from_points(std::move(lookup), std::move(done));
  });
}

}  // namespace kelmora::foreground

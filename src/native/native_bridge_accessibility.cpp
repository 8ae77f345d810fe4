// The facade's accessibility snapshot: the depth cap, re-reads while the tree comes back empty,
// and one repeat after a CoreSimulator mismatch.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "native/c_text.hpp"
#include "native/native_bridge.hpp"
#include "native/runtime/core_simulator_mismatch.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {
namespace {

// Upper bound for the depth handed to the native call, and also the depth used when the caller
// names none.
constexpr std::size_t kDepthCap = 80;
// Counts reads, not repeats: four reads have at most three pauses of 100 ms between them. The
// repeat after a mismatch is counted apart, and each round of the loop may take one.
constexpr int kEmptyTreeAttempts = 4;
constexpr auto kEmptyTreePause = std::chrono::milliseconds(100);
constexpr auto kMismatchPause = std::chrono::milliseconds(250);

// A missing key, a value that is not a number, zero and a negative number all give false, so
// callers need no checks of their own.
bool positive_number(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() && it->get<double>() > 0;
}

//! A root with children, or with a frame (the first of "frame", "frameInScreen", "bounds") of
//! positive numeric width and height.
bool root_is_filled(const nlohmann::json& root) {
  if (!root.is_object()) return false;
  if (auto children = root.find("children"); children != root.end() && children->is_array() && !children->empty())
    return true;
  // The first key that is present decides, even when its value is unusable. A root with "frame" of
  // 0 x 0 and "bounds" of 390 x 844 counts as empty, because "bounds" is never looked at.
  for (const char* key : {"frame", "frameInScreen", "bounds"}) {
    auto frame = root.find(key);
    if (frame == root.end()) continue;
    return frame->is_object() && positive_number(*frame, "width") && positive_number(*frame, "height");
  }
  return false;
}

bool tree_is_filled(const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return false;
  auto roots = snapshot.find("roots");
  if (roots == snapshot.end() || !roots->is_array()) return false;
  // One filled root is enough; empty roots beside it do not cause another read.
  for (const auto& root : *roots)
    if (root_is_filled(root)) return true;
  return false;
}

}  // namespace

error::AppResult<nlohmann::json> NativeBridge::accessibility_snapshot_with_options(
    std::string_view udid, std::optional<AccessibilityPoint> point, std::optional<std::size_t> max_depth,
    bool interactive_only, std::optional<std::chrono::milliseconds> limit) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  // A depth of 200 becomes 80, 12 stays 12, and 0 stays 0 instead of falling back to the cap.
  const std::uint64_t depth = max_depth && *max_depth < kDepthCap ? *max_depth : kDepthCap;
  // A point query or a depth of 0 is read once, so an empty tree is then returned as it came.
  const int attempts = !point && depth > 0 ? kEmptyTreeAttempts : 1;
  using Clock = std::chrono::steady_clock;
  // Fixed once before the first read, so reads and pauses draw on the same allowance instead of
  // each getting a new one.
  const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  // What is left of the limit, as the native call takes it.
  auto left_ms = [&]() -> std::uint64_t {
    // Reads `*deadline`, so it may be called only when a limit was given. The cast drops
    // fractions: 0.9 ms left counts as 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    // A deadline already passed must become 0 here; a negative count cast to unsigned would turn
    // into an enormous allowance.
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
  };
  auto call = [&]() -> error::AppResult<std::string> {
    char* error = nullptr;
    char* text = deadline ? zrp_native_accessibility_snapshot_within(id->c_str(), point.has_value(), point ? point->x : 0,
                                                                     point ? point->y : 0, depth, interactive_only,
                                                                     left_ms(), &error)
                          : zrp_native_accessibility_snapshot(id->c_str(), point.has_value(), point ? point->x : 0,
                                                              point ? point->y : 0, depth, interactive_only, &error);
    return string_from_raw(text, error);
  };
  // A pause that would end past the limit is not taken: the last outcome stands.
  auto time_for = [&](std::chrono::milliseconds pause) { return !deadline || Clock::now() + pause < *deadline; };
  for (int attempt = 1;; ++attempt) {
    auto reply = call();
    if (!reply.ok()) {
      // Only a mismatch earns the repeat, and only when its pause ends before the deadline;
      // otherwise the first error is returned. A repeat that fails too ends the whole operation.
      if (!is_core_simulator_mismatch_text(reply.error().message()) || !time_for(kMismatchPause))
        return std::move(reply).error();
      std::this_thread::sleep_for(kMismatchPause);
      reply = call();
      if (!reply.ok()) return std::move(reply).error();
    }
    nlohmann::json snapshot;
    try {
      snapshot = json::parse_nlohmann(*reply);
    } catch (const nlohmann::json::exception& failure) {
      return error::AppError::internal(failure.what());
    }
    // A tree still empty after the last read is returned as a success, not an error. With a limit
    // of 250 ms and reads of 60 ms, the first pause runs from 60 to 160; the second read ends at
    // 220, and since 220 + 100 passes 250, its tree is returned.
    if (tree_is_filled(snapshot) || attempt >= attempts || !time_for(kEmptyTreePause)) return snapshot;
    std::this_thread::sleep_for(kEmptyTreePause);
  }
}

}  // namespace kelmora::native::bridge

// The exported accessibility snapshot, carried onto its simulator's accessibility thread.
#include <algorithm>
#include <chrono>
#include <optional>

#include "native/accessibility/accessibility_thread.hpp"
#include "native/capi/boundary.hpp"
#include "native/capi/conversions.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;
namespace ax = kelmora::native::accessibility;

namespace {

// Runs one snapshot and returns its text, or null with a message for the caller. Outcomes are
// tried in order: the result, then a serialization error, then the snapshot's own error. A limit
// of nullopt is handed to the request as it is, which keeps "no limit given" distinct from a limit
// of zero.
char* snapshot(const char* udid, bool has_point, double x, double y, uint64_t max_depth, bool interactive_only,
               std::optional<std::chrono::milliseconds> limit, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    kelmora::native::AutoreleasePool pool;
    ax::ZRPNativeAccessibilitySnapshotRequest request(capi::text_argument(udid), has_point, x, y, max_depth,
                                                      interactive_only, limit);
    ax::ZRPNativeAccessibilityThreadRunner::perform(request);
    if (char* result = request.takeResult()) return result;
    if (char* serialization_error = request.takeSerializationError()) {
      // The taken string passes to the caller through error; with nowhere to put it, it is freed
      // here so that it does not leak.
      if (error != nullptr) *error = serialization_error;
      else zrp_native_free_string(serialization_error);
      return nullptr;
    }
    capi::ZRPSetErrorMessage(error, request.snapshotError());
    return nullptr;
  });
}

}  // namespace

extern "C" char* zrp_native_accessibility_snapshot(const char* udid, bool has_point, double x, double y,
                                                   uint64_t max_depth, bool interactive_only, char** error) {
  return snapshot(udid, has_point, x, y, max_depth, interactive_only, std::nullopt, error);
}

extern "C" char* zrp_native_accessibility_snapshot_within(const char* udid, bool has_point, double x, double y,
                                                          uint64_t max_depth, bool interactive_only, uint64_t limit_ms,
                                                          char** error) {
  // Capped while still unsigned, before the conversion to a signed count, so a huge limit_ms
  // becomes kQueuedSnapshotLimit instead of overflowing. A limit_ms of 0 goes on as a zero limit.
  const auto limit = std::chrono::milliseconds(std::min<uint64_t>(limit_ms, ax::kQueuedSnapshotLimit.count()));
  return snapshot(udid, has_point, x, y, max_depth, interactive_only, limit, error);
}

#pragma once
// The one thread of the process on which native accessibility snapshots are taken,
// "com.kelmora.native-accessibility" (the OS thread is named "kelmora-ax": the OS keeps 15
// bytes), and the request that carries one snapshot call onto it and its outcome back.
//
// A request that has waited in the thread's queue longer than the caller's bound (8 s, the
// service's limit for one native read) is not run when its turn comes: its caller has given up,
// and a silent device would otherwise leave a growing backlog of snapshots nobody waits for.
// The same bound, counted from the call, is the snapshot's deadline (accessibility_bridge.hpp),
// so the thread never spends longer than that on one request. A request for a device marked
// silent (silent_devices.hpp) is answered with its failure at once and not queued.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "native/accessibility/accessibility_bridge.hpp"
#include "native/runtime/native_error.hpp"

namespace kelmora::platform::dispatch {
class DedicatedThread;
}

namespace kelmora::native::accessibility {

inline constexpr std::string_view kNativeAccessibilityThreadName = "com.kelmora.native-accessibility";
inline constexpr std::string_view kNativeAccessibilityOsThreadName = "kelmora-ax";
inline constexpr std::string_view kNativeAccessibilityDomain = "KelMora.NativeAccessibility";
inline constexpr std::chrono::milliseconds kQueuedSnapshotLimit{8000};

class ZRPNativeAccessibilitySnapshotRequest {
 public:
  ZRPNativeAccessibilitySnapshotRequest(std::string udid, bool has_point, double x, double y, std::uint64_t max_depth,
                                        bool interactive_only);
  ~ZRPNativeAccessibilitySnapshotRequest();
  ZRPNativeAccessibilitySnapshotRequest(const ZRPNativeAccessibilitySnapshotRequest&) = delete;
  ZRPNativeAccessibilitySnapshotRequest& operator=(const ZRPNativeAccessibilitySnapshotRequest&) = delete;

  const std::string& udid() const { return udid_; }
  bool hasPoint() const { return has_point_; }
  double x() const { return x_; }
  double y() const { return y_; }
  std::uint64_t maxDepth() const { return max_depth_; }
  bool interactiveOnly() const { return interactive_only_; }

  //! Runs the snapshot and stores its outcome: the JSON text in `result`, a writing failure in
  //! `serializationError`, a snapshot failure in `snapshotError`.
  void performSnapshot(const std::optional<ZRPAXSnapshotDeadline>& deadline = std::nullopt);

  //! The newly allocated texts (released with zrp_native_free_string); taken over by the caller.
  char* takeResult() { return std::exchange(result_, nullptr); }
  char* takeSerializationError() { return std::exchange(serialization_error_, nullptr); }
  const std::optional<NativeError>& snapshotError() const { return snapshot_error_; }
  void setSnapshotError(NativeError error) { snapshot_error_ = std::move(error); }

 private:
  std::string udid_;
  bool has_point_;
  double x_, y_;
  std::uint64_t max_depth_;
  bool interactive_only_;
  char* result_ = nullptr;
  char* serialization_error_ = nullptr;
  std::optional<NativeError> snapshot_error_;
};

struct ZRPNativeAccessibilityThreadRunner {
  //! The accessibility thread (ZRPNativeAccessibilityThread), started on the first call.
  static platform::dispatch::DedicatedThread& thread();
  //! Runs `request` on the thread and waits for it; directly when called on the thread itself.
  //! A request that waited longer than the queue limit is failed instead of run. What the
  //! snapshot throws is thrown again to the caller.
  static void perform(ZRPNativeAccessibilitySnapshotRequest& request);
  //! The queue limit from now on (tests; 8 s otherwise).
  static void set_queue_limit(std::chrono::milliseconds limit);
  //! "Native accessibility snapshot timed out after {limit}ms."
  static NativeError queued_too_long_error(std::chrono::milliseconds limit);
};

}  // namespace kelmora::native::accessibility

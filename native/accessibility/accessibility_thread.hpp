#pragma once
// The threads on which native accessibility snapshots are taken, one per simulator,
// "com.kelmora.native-accessibility" (the OS threads are named "kelmora-ax": the OS keeps 15
// bytes), and the request that carries one snapshot call onto its device's thread and its
// outcome back. A device's snapshots run one after the other on its own thread, so a device that
// is slow to answer holds only its own reads, never another device's. A thread is made only for
// a device the device set knows (at most `kMaxDeviceThreads`: beyond that a new device takes the
// slot of the idle device read longest ago, and only while every slot is in use do devices share
// one); a UDID it does not know is answered with the lookup's failure on the caller's thread.
//
// A request has a bound (its caller's, at most 8 s, the service's limit for one native read),
// counted from the call: it is the snapshot's deadline (accessibility_bridge.hpp), and a request
// that waited in its thread's queue past it is not run when its turn comes (its caller has given
// up, and a silent device would otherwise leave a growing backlog of snapshots nobody waits
// for). A request for a device marked silent (silent_devices.hpp) is answered with its failure
// at once and not queued.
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
//! Bounds shorter than this (a probe's) say nothing of the device when they run out.
inline constexpr std::chrono::milliseconds kSilentMarkMinimumLimit{1000};
inline constexpr std::size_t kMaxDeviceThreads = 64;

class ZRPNativeAccessibilitySnapshotRequest {
 public:
  //! `limit`: how long the caller waits, at most the queue limit (8 s); none: the queue limit.
  ZRPNativeAccessibilitySnapshotRequest(std::string udid, bool has_point, double x, double y, std::uint64_t max_depth,
                                        bool interactive_only,
                                        std::optional<std::chrono::milliseconds> limit = std::nullopt);
  ~ZRPNativeAccessibilitySnapshotRequest();
  ZRPNativeAccessibilitySnapshotRequest(const ZRPNativeAccessibilitySnapshotRequest&) = delete;
  ZRPNativeAccessibilitySnapshotRequest& operator=(const ZRPNativeAccessibilitySnapshotRequest&) = delete;

  const std::string& udid() const { return udid_; }
  bool hasPoint() const { return has_point_; }
  double x() const { return x_; }
  double y() const { return y_; }
  std::uint64_t maxDepth() const { return max_depth_; }
  bool interactiveOnly() const { return interactive_only_; }
  const std::optional<std::chrono::milliseconds>& limit() const { return limit_; }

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
  std::optional<std::chrono::milliseconds> limit_;
  char* result_ = nullptr;
  char* serialization_error_ = nullptr;
  std::optional<NativeError> snapshot_error_;
};

struct ZRPNativeAccessibilityThreadRunner {
  //! The accessibility thread of `udid`, started on the first call for it.
  static platform::dispatch::DedicatedThread& thread(const std::string& udid);
  //! The same, held: a thread is released to make room for a new device only while nothing
  //! holds it but the table.
  static std::shared_ptr<platform::dispatch::DedicatedThread> thread_for(const std::string& udid);
  //! Runs `request` on its device's thread and waits for it; directly when called on that thread
  //! itself. A request that waited longer than its bound is failed instead of run. What the
  //! snapshot throws is thrown again to the caller.
  static void perform(ZRPNativeAccessibilitySnapshotRequest& request);
  //! The queue limit from now on (tests; 8 s otherwise).
  static void set_queue_limit(std::chrono::milliseconds limit);
  //! "Native accessibility snapshot timed out after {limit}ms."
  static NativeError queued_too_long_error(std::chrono::milliseconds limit);
};

}  // namespace kelmora::native::accessibility

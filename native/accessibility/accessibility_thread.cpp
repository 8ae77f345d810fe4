#include "native/accessibility/accessibility_thread.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "native/accessibility/accessibility_bridge.hpp"
#include "native/accessibility/silent_devices.hpp"
#include "native/runtime/json_writer.hpp"
#include "platform/dispatch/dedicated_thread.hpp"

namespace kelmora::native::accessibility {
namespace {

std::atomic<std::int64_t> queue_limit_ms{kQueuedSnapshotLimit.count()};

char* copy_text(std::string_view text) {
  auto* out = static_cast<char*>(std::calloc(text.size() + 1, 1));
  if (out != nullptr) std::memcpy(out, text.data(), text.size());
  return out;
}

}  // namespace

ZRPNativeAccessibilitySnapshotRequest::ZRPNativeAccessibilitySnapshotRequest(std::string udid, bool has_point,
                                                                             double x, double y,
                                                                             std::uint64_t max_depth,
                                                                             bool interactive_only,
                                                                             std::optional<std::chrono::milliseconds> limit)
    : udid_(std::move(udid)),
      has_point_(has_point),
      x_(x),
      y_(y),
      max_depth_(max_depth),
      interactive_only_(interactive_only),
      limit_(limit) {}

ZRPNativeAccessibilitySnapshotRequest::~ZRPNativeAccessibilitySnapshotRequest() {
  std::free(result_);
  std::free(serialization_error_);
}

void ZRPNativeAccessibilitySnapshotRequest::performSnapshot(const std::optional<ZRPAXSnapshotDeadline>& deadline) {
  std::optional<platform::objc::Point> point;
  if (has_point_) point = platform::objc::Point{x_, y_};
  auto snapshot = ZRPAccessibilityBridge::accessibilitySnapshotForSimulatorUDID(udid_, point, max_depth_,
                                                                                interactive_only_, deadline);
  if (!snapshot.ok()) {
    snapshot_error_ = std::move(snapshot).error();
    return;
  }
  auto text = write_json(*snapshot);
  if (text.ok()) result_ = copy_text(*text);
  else serialization_error_ = copy_text(text.error().localized_description());
}

platform::dispatch::DedicatedThread& ZRPNativeAccessibilityThreadRunner::thread(const std::string& udid) {
  return *thread_for(udid);
}

std::shared_ptr<platform::dispatch::DedicatedThread> ZRPNativeAccessibilityThreadRunner::thread_for(
    const std::string& udid) {
  // Never stopped as a whole: they live until the process ends. They cannot outlive what they
  // touch: every task on them is waited for by its caller (`perform(..., true)`), and between
  // tasks they hold nothing but process-wide state (the silent-device table). Once every slot is
  // taken, the idle thread used longest ago (a device gone from the set, or one not read for a
  // while) makes room for the new device; only while all of them are in use do devices share one.
  using Thread = std::shared_ptr<platform::dispatch::DedicatedThread>;
  struct Slot {
    Thread thread;
    std::uint64_t used = 0;
  };
  struct Threads {
    std::mutex mutex;
    std::map<std::string, Slot, std::less<>> by_udid;
    Thread shared;
    std::uint64_t uses = 0;
  };
  static auto* threads = new Threads();
  auto make = [] {
    return platform::dispatch::DedicatedThread::create(std::string(kNativeAccessibilityThreadName),
                                                       std::string(kNativeAccessibilityOsThreadName));
  };
  Thread released;  // joined once the lock is let go
  std::lock_guard lock(threads->mutex);
  const auto use = ++threads->uses;
  if (auto it = threads->by_udid.find(udid); it != threads->by_udid.end()) {
    it->second.used = use;
    return it->second.thread;
  }
  if (threads->by_udid.size() >= kMaxDeviceThreads) {
    // Held only here (no read under way, none can start without the lock): idle.
    auto oldest = threads->by_udid.end();
    for (auto it = threads->by_udid.begin(); it != threads->by_udid.end(); ++it) {
      if (it->second.thread.use_count() == 1 && (oldest == threads->by_udid.end() || it->second.used < oldest->second.used))
        oldest = it;
    }
    if (oldest == threads->by_udid.end()) {
      if (!threads->shared) threads->shared = make();
      return threads->shared;
    }
    released = std::move(oldest->second.thread);
    threads->by_udid.erase(oldest);
  }
  return threads->by_udid.emplace(udid, Slot{make(), use}).first->second.thread;
}

NativeError ZRPNativeAccessibilityThreadRunner::queued_too_long_error(std::chrono::milliseconds limit) {
  return {std::string(kNativeAccessibilityDomain), 1,
          "Native accessibility snapshot timed out after " + std::to_string(limit.count()) + "ms."};
}

void ZRPNativeAccessibilityThreadRunner::perform(ZRPNativeAccessibilitySnapshotRequest& request) {
  // A silent device is answered here, without a turn on the thread.
  if (auto silent = ZRPAXSilentDevices::shared().answer(request.udid())) {
    request.setSnapshotError(std::move(*silent));
    return;
  }
  const auto queue_limit = std::chrono::milliseconds(queue_limit_ms.load());
  const auto limit = std::clamp(request.limit().value_or(queue_limit), std::chrono::milliseconds(0), queue_limit);
  // The caller's bound holds for the whole read: the wait for its turn and the snapshot. Its
  // failure names the read bound, of which the caller's is what is left.
  const ZRPAXSnapshotDeadline deadline{std::chrono::steady_clock::now() + limit, queued_too_long_error(queue_limit),
                                       limit >= kSilentMarkMinimumLimit};
  // A device the device set does not know gets no thread of its own: the lookup's failure is
  // the snapshot's, answered here.
  if (auto loaded = ZRPAccessibilityBridge::loadAndValidate(); !loaded.ok()) {
    request.setSnapshotError(std::move(loaded).error());
    return;
  }
  if (auto device = ZRPAXDeviceForUDID(request.udid()); !device.ok()) {
    request.setSnapshotError(std::move(device).error());
    return;
  }
  // Held for the whole read: a thread in use is never released to make room for another device.
  const auto held = thread_for(request.udid());
  auto& worker = *held;
  if (worker.is_current()) {
    request.performSnapshot(deadline);
    return;
  }
  // What the snapshot raises goes back to the caller, whose entry guard answers it; left on the
  // thread, it would end the process.
  std::exception_ptr raised;
  worker.perform(
      [&] {
        // The device may have been found silent by the snapshot ahead of this one.
        if (auto silent = ZRPAXSilentDevices::shared().answer(request.udid())) {
          request.setSnapshotError(std::move(*silent));
          return;
        }
        if (std::chrono::steady_clock::now() > deadline.at) {
          request.setSnapshotError(deadline.error);
          return;
        }
        try {
          request.performSnapshot(deadline);
        } catch (...) {
          raised = std::current_exception();
        }
      },
      true);
  if (raised) std::rethrow_exception(raised);
}

void ZRPNativeAccessibilityThreadRunner::set_queue_limit(std::chrono::milliseconds limit) {
  queue_limit_ms = limit.count();
}

}  // namespace kelmora::native::accessibility

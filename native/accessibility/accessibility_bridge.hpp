#pragma once
// The accessibility tree of a booted simulator through CoreSimulator and the accessibility
// translator: the frameworks opened once, the device found in a process-wide cache, the
// translator set up once with its dispatcher, the application roots found (and recovered when
// the translator's answer is doubtful), serialized and repaired. Runs only on the accessibility
// thread (accessibility_thread.hpp).
//
// Set-up failures of the frameworks (codes 1, 2) and of the translator (8, 12) are stored and
// answered by every later call of the process; a missing service context or device set (3 to 5)
// is tried again on the next call.
//
// A snapshot can be given a deadline: its translator requests end there (translation_dispatcher.hpp),
// it fails with the deadline's error once it has passed, and root recovery is skipped once one
// of its requests has gone unanswered. A snapshot that fails after an unanswered request, or
// that used up its whole deadline on the device, marks the device silent (silent_devices.hpp);
// one that succeeds lifts the mark.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "native/accessibility/ax_serialization.hpp"
#include "native/runtime/native_error.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::native::accessibility {

class ZRPAccessibilityTranslationDispatcher;

inline constexpr std::size_t kZRPAXDepthCap = 80;

//! When a snapshot must be done, and what it fails with after that. A snapshot that had the
//! whole read bound (`marks_silent`) and ran out of it while a request had waited on its device
//! for a long time (`kSlowAnswerWait`) marks the device silent as an unanswered request does: a
//! device too slow for the bound is answered at once, like a silent one, until it answers again.
//! A shorter bound (a probe's), or a deadline that passed while the device was still answering
//! promptly (the bound used up in the queue or by many quick answers), marks nothing.
struct ZRPAXSnapshotDeadline {
  std::chrono::steady_clock::time_point at;
  NativeError error;
  bool marks_silent = false;
};

struct ZRPAccessibilityBridge {
  //! {"roots": [nodes], "source": "native-ax"} for `udid`: from the element at `point` when
  //! given, else from the application in front; cut at min(`max_depth`, 80).
  static error::Result<AXNode, NativeError> accessibilitySnapshotForSimulatorUDID(
      const std::string& udid, const std::optional<platform::objc::Point>& point, std::uint64_t max_depth,
      bool interactive_only, const std::optional<ZRPAXSnapshotDeadline>& deadline = std::nullopt);
  //! Opens both frameworks once per process and checks that `AXPTranslator` exists.
  static error::Result<void, NativeError> loadAndValidate();
};

//! The device of `udid` from the device cache, enumerating the device set on a miss.
error::Result<platform::objc::ObjectRef, NativeError> ZRPAXDeviceForUDID(const std::string& udid);

//! The shared translator's dispatcher once the translator is set up, else null (tests).
std::shared_ptr<ZRPAccessibilityTranslationDispatcher> ZRPAXSharedDispatcher();

}  // namespace kelmora::native::accessibility

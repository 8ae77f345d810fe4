#pragma once
// Accessibility requests as a CoreSimulator device carries them to its device host: the
// translation service's request types, each a device host request of the accessibility type
// (host_protocol.hpp), and the device's asynchronous send. The device answers on the caller's
// completion queue with an `AXPTranslatorResponse` (the class of the translation framework,
// looked up by name) whose `resultData` is the host's JSON reply.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::coresim {

//! Request types of `AXPTranslatorRequest` (`requestType`), with their `parameters`.
enum class AccessibilityRequestType : std::int64_t {
  //! {"pid"}: the application's whole element tree ({"pid", "root"}).
  Application = 1,
  //! {"display"}: the pid in front on that display ({"pid"}).
  Frontmost = 2,
  //! {"display", "x", "y"}: the deepest element at a point ({"pid", "element"}).
  HitTest = 3,
};

//! The device host request text of one translator request: {"request": name, parameters…};
//! an error for an unknown type or a parameter that is not a number, text or boolean.
error::Result<std::string> accessibility_host_request(std::int64_t type, const objc::Dictionary& parameters);

//! One round trip to the booted device `udid`: the host's JSON reply text.
error::Result<std::string> accessibility_round_trip(std::string_view udid, const std::string& request);

//! What `<device dir>/faults.json` says about accessibility requests ({"accessibility":
//! {"latencyMs", "neverAnswers"}}), on top of the in-process fault set.
struct AccessibilityDeviceFaults {
  std::int64_t latency_ms = 0;
  bool never_answers = false;
};
AccessibilityDeviceFaults accessibility_device_faults(std::string_view udid);

}  // namespace kelmora::platform::coresim

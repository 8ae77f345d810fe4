// Rotation of the display bridge.
#include <cmath>

#include "native/display/bridge_log.hpp"
#include "native/display/display_bridge.hpp"
#include "native/display/objc_calls.hpp"
#include "native/display/orientation.hpp"
#include "platform/coresim/mach_ports.hpp"

namespace kelmora::native::display {

namespace objc = platform::objc;
namespace coresim = platform::coresim;

// Calls the first selector in kOrientationSelectors that the object responds to, and no other.
// True means that one was called; its result is not looked at. A null object gives false, so
// callers can pass members that were never set.
bool VQPrivateSimulatorDisplayBridge::try_send_integer_selectors(const objc::ObjectRef& object, std::string_view label,
                                                                 std::int64_t code) {
  if (!object) return false;
  for (auto selector : kOrientationSelectors) {
    if (!object->responds_to(selector)) continue;
    (void)object->invoke(selector, {code});
    VQLog("Sent orientation {} via {} -{}", code, label, selector);
    return true;
  }
  return false;
}

// Tries the strategies in turn: selectors on the device, a message to the workspace port, then
// selectors on the screen objects. Each runs only if those before it did not get through.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::rotateByDegrees(double degrees) {
  return on_callback_queue([&]() -> BridgeResult<void> {
    // The argument is relative: from a tracked 90, 90 more asks for the angle of 180. The result
    // stays local until a strategy succeeds.
    const double angle = normalized_angle(device_rotation_degrees_ + degrees);
    const std::int64_t code = orientation_code_for_angle(angle);

    bool sent = try_send_integer_selectors(device_, "device", code);
    if (!sent) {
      if (answers(device_, "lookup:error:")) {
        auto port = device_->invoke("lookup:error:", {std::string(coresim::kWorkspacePortName)});
        // A failed lookup and a reply that is not an integer both end as 0, the null Mach port, so
        // a single test covers them.
        const std::uint32_t number = port.ok() ? static_cast<std::uint32_t>(port->integer().value_or(0)) : 0;
        if (number != 0) {
          auto message = gs_event_orientation_message(number, code);
          const int result = coresim::mach_msg_send(message.data(), message.size());
          if (result == coresim::kMachSendSuccess) {
            VQLog("Sent GSEvent orientation {} via PurpleWorkspacePort", code);
            sent = true;
          } else {
            VQLog("mach_msg_send to PurpleWorkspacePort failed: {} ({})", result, coresim::mach_error_string(result));
          }
        } else {
          if (!port.ok()) VQLog("SimDevice lookup:{} error: {}", coresim::kWorkspacePortName, port.error().to_string());
          VQLog("PurpleWorkspacePort unavailable — cannot send GSEvent orientation");
        }
      } else {
        VQLog("PurpleWorkspacePort unavailable — cannot send GSEvent orientation");
      }
    }
    if (!sent) {
      // The || chain stops at the first object that takes the code, so the order of these lines is
      // the order of preference.
      sent = try_send_integer_selectors(active_screen_, "activeScreen", code) ||
             try_send_integer_selectors(raw_screen_, "rawScreen", code) ||
             try_send_integer_selectors(screen_adapter_, "screenAdapter", code) ||
             try_send_integer_selectors(screen_adapter_host_, "screenAdapterHost", code) ||
             try_send_integer_selectors(service_context_, "serviceContext", code);
    }

    // Posted whether or not a strategy got through, and its outcome does not change sent: a posted
    // notification alone does not count as a rotation.
    const std::string notification(orientation_notification_name(code));
    if (answers(device_, "postDarwinNotification:error:")) {
      auto posted = device_->invoke("postDarwinNotification:error:", {notification});
      if (posted.ok()) {
        VQLog("Posted Darwin notification: {}", notification);
      } else {
        VQLog("postDarwinNotification:{} failed: {}", notification, posted.error().to_string());
      }
    }

    if (sent) {
      // The tracked angle changes only once a strategy took the new orientation.
      device_rotation_degrees_ = angle;
      VQLog("Rotated to {:.0f}° (orientation={}) viewsUpdated={} orientationSent={}", angle, code, 0, 1);
      return {};
    }
    // The tracked angle is unchanged here. The shapes of all the objects tried go to the log to
    // show what they offered.
    VQLogRuntimeShape(device_, "device");
    VQLogRuntimeShape(active_screen_, "activeScreen");
    VQLogRuntimeShape(raw_screen_, "rawScreen");
    VQLogRuntimeShape(screen_adapter_, "screenAdapter");
    VQLogRuntimeShape(screen_adapter_host_, "screenAdapterHost");
    VQLogRuntimeShape(service_context_, "serviceContext");
    return VQMakeError(4, "Failed to rotate: SimulatorKit view rotation unavailable and every orientation selector "
                          "rejected.");
  });
}

// Read on the callback queue because rotateByDegrees writes the angle there.
int VQPrivateSimulatorDisplayBridge::rotationQuarterTurns() {
  return on_callback_queue([&] { return quarter_turns(device_rotation_degrees_); });
}

}  // namespace kelmora::native::display

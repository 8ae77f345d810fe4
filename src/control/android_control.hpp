#pragma once
// What a control message does on an Android emulator: one Android bridge operation per message,
// shared by the control WebSocket and the data-channel queue. Words are compared exactly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "android/bridge.hpp"
#include "control/control_message.hpp"
#include "error/app_error.hpp"

namespace kelmora::control {

//! The Android bridge operations control messages use, on one emulator. Every call blocks.
class AndroidControlDevice {
 public:
  virtual ~AndroidControlDevice() = default;
  virtual error::AppResult<void> send_touch(std::string_view phase, double x, double y) = 0;
  virtual error::AppResult<void> send_key(std::uint16_t usage, std::uint32_t modifiers) = 0;
  virtual error::AppResult<void> press_button(std::string_view button, std::uint32_t hold_ms) = 0;
  virtual error::AppResult<void> dismiss_keyboard() = 0;
  virtual error::AppResult<void> press_home() = 0;
  virtual error::AppResult<void> open_app_switcher() = 0;
  virtual error::AppResult<void> rotate_by_quarter_turns(std::int16_t quarter_turns) = 0;
  virtual error::AppResult<void> toggle_appearance() = 0;
};

//! The emulator of `device_id` ("android:<avd>") through `bridge`.
class AndroidBridgeControl final : public AndroidControlDevice {
 public:
  AndroidBridgeControl(android::AndroidBridge bridge, std::string device_id)
      : bridge_(std::move(bridge)), id_(std::move(device_id)) {}
  error::AppResult<void> send_touch(std::string_view phase, double x, double y) override;
  error::AppResult<void> send_key(std::uint16_t usage, std::uint32_t modifiers) override;
  error::AppResult<void> press_button(std::string_view button, std::uint32_t hold_ms) override;
  error::AppResult<void> dismiss_keyboard() override;
  error::AppResult<void> press_home() override;
  error::AppResult<void> open_app_switcher() override;
  error::AppResult<void> rotate_by_quarter_turns(std::int16_t quarter_turns) override;
  error::AppResult<void> toggle_appearance() override;

 private:
  android::AndroidBridge bridge_;
  std::string id_;
};

//! The one-finger touch a touch, edge touch or two-finger touch becomes (its first point; the
//! edge word and the second finger are not used); none for the other messages.
struct AndroidControlTouch {
  std::string_view phase;
  double x = 0;
  double y = 0;
  bool two_finger = false;
};
std::optional<AndroidControlTouch> android_control_touch(const ControlMessage& message);

//! Executes one message: touches go to `send_touch` as received (the bridge checks the phase
//! and clamps); a button with phase "down" or "began" does nothing, with no phase, "up",
//! "ended" or "cancelled" it is pressed for `durationMs`; the crown and the software keyboard
//! toggle are refused with `BadRequest`; rotations turn by -1 and +1. Blocks.
error::AppResult<void> execute_android_control_message(AndroidControlDevice& device, const ControlMessage& message);

}  // namespace kelmora::control

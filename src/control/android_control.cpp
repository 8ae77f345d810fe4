/*
 * Translates control messages into Android bridge calls. execute_android_control_message first
 * asks android_control_touch whether the message is some form of touch and, if so, sends that; the
 * other messages are matched by type and reach one device method, do nothing or are refused.
 * AndroidBridgeControl is the device that does the real work, passing its stored id with each call
 * and handing the bridge's result back unchanged.
 */
#include "control/android_control.hpp"

#include <type_traits>
#include <variant>

namespace kelmora::control {

error::AppResult<void> AndroidBridgeControl::send_touch(std::string_view phase, double x, double y) {
  return bridge_.send_touch(id_, phase, x, y);
}
error::AppResult<void> AndroidBridgeControl::send_key(std::uint16_t usage, std::uint32_t modifiers) {
  return bridge_.send_key(id_, usage, modifiers);
}
error::AppResult<void> AndroidBridgeControl::press_button(std::string_view button, std::uint32_t hold_ms) {
  return bridge_.press_button(id_, button, hold_ms);
}
error::AppResult<void> AndroidBridgeControl::dismiss_keyboard() { return bridge_.dismiss_keyboard(id_); }
error::AppResult<void> AndroidBridgeControl::press_home() { return bridge_.press_home(id_); }
error::AppResult<void> AndroidBridgeControl::open_app_switcher() { return bridge_.open_app_switcher(id_); }
error::AppResult<void> AndroidBridgeControl::rotate_by_quarter_turns(std::int16_t quarter_turns) {
  return bridge_.rotate_by_quarter_turns(id_, quarter_turns);
}
error::AppResult<void> AndroidBridgeControl::toggle_appearance() { return bridge_.toggle_appearance(id_); }

// The returned phase is a view into `message`, so the message has to outlive the result; copy the
// phase before keeping it for later work.
std::optional<AndroidControlTouch> android_control_touch(const ControlMessage& message) {
  using Message = ControlMessage;
  if (auto* touch = std::get_if<Message::Touch>(&message.action))
    return AndroidControlTouch{touch->phase, touch->x, touch->y};
  if (auto* edge = std::get_if<Message::EdgeTouch>(&message.action))
    return AndroidControlTouch{edge->phase, edge->x, edge->y};
  // Two fingers at (0.2, 0.3) and (0.8, 0.7) become one touch at (0.2, 0.3), with the flag set to
  // tell it from a plain touch.
  if (auto* multi = std::get_if<Message::MultiTouch>(&message.action))
    return AndroidControlTouch{multi->phase, multi->x1, multi->y1, true};
  return std::nullopt;
}

error::AppResult<void> execute_android_control_message(AndroidControlDevice& device, const ControlMessage& message) {
  using Message = ControlMessage;
  // The three touch forms leave here, so the visit below never meets them at run time.
  if (auto touch = android_control_touch(message)) return device.send_touch(touch->phase, touch->x, touch->y);
  // The branch is picked at compile time for each alternative. One added to the message variant
  // without a branch here trips the static_assert, and the build stops until it is handled.
  return std::visit(
      [&](const auto& action) -> error::AppResult<void> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, Message::Key>) {
          // The usage goes out as received; absent modifiers are sent as 0.
          return device.send_key(action.key_code, action.modifiers.value_or(0));
        } else if constexpr (std::is_same_v<T, Message::Button>) {
          // The bridge offers a whole press, not separate edges, so the press is made at the
          // release. A "down" followed by an "up" thus gives one press instead of two.
          if (action.phase) {
            const auto& phase = *action.phase;
            if (phase == "down" || phase == "began") return {};
            // Any other word is refused before the device is touched, "Down" included, since case
            // counts. "cancelled" passes and still presses the button.
            if (phase != "up" && phase != "ended" && phase != "cancelled")
              return error::AppError::bad_request("`phase` must be `down`, `up`, `began`, `ended`, or `cancelled`.");
          }
          // Without `durationMs` the hold is 0. The message's usage page and usage are not read
          // here.
          return device.press_button(action.button, action.duration_ms.value_or(0));
        } else if constexpr (std::is_same_v<T, Message::Crown>) {
          return error::AppError::bad_request("Digital Crown rotation is only available for Apple Watch simulators.");
        } else if constexpr (std::is_same_v<T, Message::DismissKeyboard>) {
          return device.dismiss_keyboard();
        } else if constexpr (std::is_same_v<T, Message::ToggleSoftwareKeyboard>) {
          return error::AppError::bad_request("Software keyboard toggle is only available for iOS simulators.");
        } else if constexpr (std::is_same_v<T, Message::Home>) {
          return device.press_home();
        } else if constexpr (std::is_same_v<T, Message::AppSwitcher>) {
          return device.open_app_switcher();
        } else if constexpr (std::is_same_v<T, Message::RotateLeft>) {
          return device.rotate_by_quarter_turns(-1);
        } else if constexpr (std::is_same_v<T, Message::RotateRight>) {
          return device.rotate_by_quarter_turns(1);
        } else if constexpr (std::is_same_v<T, Message::ToggleAppearance>) {
          return device.toggle_appearance();
        } else {
          // The touch variants were handled above.
          static_assert(std::is_same_v<T, Message::Touch> || std::is_same_v<T, Message::EdgeTouch> ||
                        std::is_same_v<T, Message::MultiTouch>);
          // Needed only so that the touch instantiations return a value.
          return {};
        }
      },
      message.action);
}

}  // namespace kelmora::control

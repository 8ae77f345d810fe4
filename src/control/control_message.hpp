#pragma once
// One input action that a browser client asks for on a device: the JSON text of a control
// WebSocket frame or of a control data-channel message. The service only reads this format.
// The reader tests JSON types and integer ranges only; phase, edge and button words and the
// coordinate ranges are checked where the message is executed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/result.hpp"
#include "json/schema.hpp"

namespace kelmora::control {

//! A normalized coordinate held to [0, 1].
inline double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

struct ControlMessage {
  //! One touch event at a normalized point.
  struct Touch {
    double x = 0;
    double y = 0;
    std::string phase;
  };
  //! One touch event of a system edge gesture; `edge` is "none", "left", "top", "bottom" or "right".
  struct EdgeTouch {
    double x = 0;
    double y = 0;
    std::string phase;
    std::string edge;
  };
  //! One two-finger touch event.
  struct MultiTouch {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    std::string phase;
  };
  //! One key press: a HID keyboard usage and a modifier mask (absent means 0).
  struct Key {
    std::uint16_t key_code = 0;
    std::optional<std::uint32_t> modifiers;
  };
  //! A hardware button press held for `duration_ms`, or, with `phase`, one button edge.
  struct Button {
    std::string button;
    std::optional<std::uint32_t> duration_ms;
    std::optional<std::string> phase;
    std::optional<std::uint32_t> usage_page;
    std::optional<std::uint32_t> usage;
  };
  //! One Digital Crown turn.
  struct Crown {
    double delta = 0;
  };
  struct DismissKeyboard {};
  struct ToggleSoftwareKeyboard {};
  struct Home {};
  struct AppSwitcher {};
  struct RotateLeft {};
  struct RotateRight {};
  struct ToggleAppearance {};

  //! In declaration order, which is also the index order of the variants.
  using Action = std::variant<Touch, EdgeTouch, MultiTouch, Key, Button, Crown, DismissKeyboard, ToggleSoftwareKeyboard,
                              Home, AppSwitcher, RotateLeft, RotateRight, ToggleAppearance>;
  Action action;

  //! The `type` word of the message ("touch", "edgeTouch", …).
  std::string_view type() const;
};

//! Reads one message from UTF-8 text: an object tagged by `type`, or an array of the `type`
//! word followed by the variant's fields in declaration order. The error is the reader's text
//! ("missing field `y`", "unknown variant `Touch`, expected one of …", …); errors found while
//! scanning the text end with " at line L column C", errors of the variant's fields do not.
error::Result<ControlMessage, std::string> read_control_message(std::string_view text);

// The field sets of the key and button messages, shared with the batch key and button steps.
const json::Struct<ControlMessage::Key>& json_schema(json::Tag<ControlMessage::Key>);
const json::Struct<ControlMessage::Button>& json_schema(json::Tag<ControlMessage::Button>);

}  // namespace kelmora::control

// Callers name it api::routes::ControlMessage.
namespace kelmora::api::routes {
using control::ControlMessage;
}  // namespace kelmora::api::routes

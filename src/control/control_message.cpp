/*
 * Reads the JSON text of a control message into a ControlMessage. The text is parsed, the `type`
 * word is split from the other entries, the word is turned into an index, and that index selects
 * the variant whose schema decodes the rest. The index ties three places together: the word table,
 * the switch in read_variant and the order of ControlMessage::Action. They have to change
 * together. The first error ends the reading and its text is returned.
 */
#include "control/control_message.hpp"

#include <fmt/format.h>

#include "json/parser.hpp"
#include "json/tagged.hpp"

namespace kelmora::control {
namespace {

using json::Decoder;
using json::Struct;
using json::Tag;
using json::Value;
using Message = ControlMessage;

// Each number is the position of the alternative in ControlMessage::Action: Key is the fourth, so
// "key" is 3. ControlMessage::type looks words up by that position, so an alternative inserted in
// the middle shifts all the later numbers. The table is built on first use and then shared.
const json::Enum<std::size_t>& type_words() {
  static const json::Enum<std::size_t> words(
      "ControlMessage", {{"touch", 0}, {"edgeTouch", 1}, {"multiTouch", 2}, {"key", 3}, {"button", 4}, {"crown", 5},
                         {"dismissKeyboard", 6}, {"toggleSoftwareKeyboard", 7}, {"home", 8}, {"appSwitcher", 9},
                         {"rotateLeft", 10}, {"rotateRight", 11}, {"toggleAppearance", 12}});
  return words;
}

}  // namespace

// The fields are listed in the order of the array form, so ["touch", 0.5, 0.25, "began"] gives x
// 0.5, y 0.25 and that phase. Swapping two lines would change what such arrays mean while objects
// read as before.
const Struct<Message::Touch>& json_schema(Tag<Message::Touch>) {
  static const auto schema = Struct<Message::Touch>("variant ControlMessage::Touch")
                                 .required("x", &Message::Touch::x)
                                 .required("y", &Message::Touch::y)
                                 .required("phase", &Message::Touch::phase)
                                 .allow_array();
  return schema;
}

const Struct<Message::EdgeTouch>& json_schema(Tag<Message::EdgeTouch>) {
  static const auto schema = Struct<Message::EdgeTouch>("variant ControlMessage::EdgeTouch")
                                 .required("x", &Message::EdgeTouch::x)
                                 .required("y", &Message::EdgeTouch::y)
                                 .required("phase", &Message::EdgeTouch::phase)
                                 .required("edge", &Message::EdgeTouch::edge)
                                 .allow_array();
  return schema;
}

// In the array form both coordinates of the first finger come before those of the second, and the
// phase is last.
const Struct<Message::MultiTouch>& json_schema(Tag<Message::MultiTouch>) {
  static const auto schema = Struct<Message::MultiTouch>("variant ControlMessage::MultiTouch")
                                 .required("x1", &Message::MultiTouch::x1)
                                 .required("y1", &Message::MultiTouch::y1)
                                 .required("x2", &Message::MultiTouch::x2)
                                 .required("y2", &Message::MultiTouch::y2)
                                 .required("phase", &Message::MultiTouch::phase)
                                 .allow_array();
  return schema;
}

// The key code has to fit 16 bits: 70000 is refused while reading and never reaches a device.
const Struct<Message::Key>& json_schema(Tag<Message::Key>) {
  static const auto schema = Struct<Message::Key>("variant ControlMessage::Key")
                                 .required("keyCode", &Message::Key::key_code)
                                 .optional("modifiers", &Message::Key::modifiers)
                                 .allow_array();
  return schema;
}

// Only `button` has to be present. The others stay empty when absent, which lets the code that
// runs the message tell a whole press from one with a phase.
const Struct<Message::Button>& json_schema(Tag<Message::Button>) {
  static const auto schema = Struct<Message::Button>("variant ControlMessage::Button")
                                 .required("button", &Message::Button::button)
                                 .optional("durationMs", &Message::Button::duration_ms)
                                 .optional("phase", &Message::Button::phase)
                                 .optional("usagePage", &Message::Button::usage_page)
                                 .optional("usage", &Message::Button::usage)
                                 .allow_array();
  return schema;
}

// "with 1 element": the one-field variant.
const Struct<Message::Crown>& json_schema(Tag<Message::Crown>) {
  static const auto schema =
      Struct<Message::Crown>("variant ControlMessage::Crown").required("delta", &Message::Crown::delta).allow_array();
  return schema;
}

namespace {

// Reads the entries set aside after the tag as the fields of `T`. `fields` is the variant's
// field count (the array form needs exactly that many elements; the fields are read before
// a surplus is refused).
template <class T>
bool read_fields(const Value& rest, std::size_t fields, Message& out, Decoder& d) {
  T value{};
  // Handles only arrays that are too long. A touch with 4 elements has its first 3 decoded, so a
  // wrong type among them is reported first; if they are fine, the error is "invalid length 4,
  // expected 3 elements in sequence".
  if (rest.is_array() && rest.items().size() > fields) {
    const auto& items = rest.items();
    if (!d.decode(Value::array(Value::Array(items.begin(), items.begin() + fields)), value)) return false;
    return d.fail(fmt::format("invalid length {}, expected {} element{} in sequence", items.size(), fields,
                              fields == 1 ? "" : "s"),
                  {});
  }
  // Objects and arrays that are not too long go to the schema, which reports missing fields. `out`
  // is assigned only after that succeeds.
  if (!d.decode(rest, value)) return false;
  out.action = std::move(value);
  return true;
}

// Only an array with surplus elements is refused. Whatever else is left beside the tag, such as
// extra object members, is not looked at.
template <class T>
bool read_empty(const Value& rest, Message& out, Decoder& d) {
  if (rest.is_array() && !rest.items().empty())
    return d.fail(fmt::format("invalid length {}, expected 0 elements in sequence", rest.items().size()), {});
  out.action = T{};
  return true;
}

// Each count has to equal the number of fields in the variant's schema, optional ones included:
// Key has 2 although `modifiers` may be absent. A count set too low would refuse valid arrays.
bool read_variant(std::size_t index, const Value& rest, Message& out, Decoder& d) {
  switch (index) {
    case 0: return read_fields<Message::Touch>(rest, 3, out, d);
    case 1: return read_fields<Message::EdgeTouch>(rest, 4, out, d);
    case 2: return read_fields<Message::MultiTouch>(rest, 5, out, d);
    case 3: return read_fields<Message::Key>(rest, 2, out, d);
    case 4: return read_fields<Message::Button>(rest, 5, out, d);
    case 5: return read_fields<Message::Crown>(rest, 1, out, d);
    case 6: return read_empty<Message::DismissKeyboard>(rest, out, d);
    case 7: return read_empty<Message::ToggleSoftwareKeyboard>(rest, out, d);
    case 8: return read_empty<Message::Home>(rest, out, d);
    case 9: return read_empty<Message::AppSwitcher>(rest, out, d);
    case 10: return read_empty<Message::RotateLeft>(rest, out, d);
    case 11: return read_empty<Message::RotateRight>(rest, out, d);
    // Stands for index 12, the one left over, as the word table yields nothing above it.
    default: return read_empty<Message::ToggleAppearance>(rest, out, d);
  }
}

}  // namespace

// Works because the variant's index and the numbers in the word table are the same.
std::string_view ControlMessage::type() const { return type_words().text(action.index()); }

error::Result<ControlMessage, std::string> read_control_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return parsed.error().message;
  const Value& root = *parsed;

  // Scanning the text: the top-level kind and the tag. Errors here carry their position.
  Decoder d;
  json::TaggedValue tagged;
  if (!json::split_tagged(root, "type", "ControlMessage", tagged, d)) return d.take_error().message;
  std::size_t index = 0;
  // Words match exactly. This comes before positions are switched off, so an unknown word is
  // reported with its place in the text.
  if (!type_words().decode(*tagged.tag, index, d)) return d.take_error().message;

  // The variant's own fields, read from what was set aside: no positions.
  d.omit_positions();
  ControlMessage message{Message::Home{}};  // replaced by the variant read
  if (!read_variant(index, tagged.rest, message, d)) return d.take_error().message;
  return message;
}

}  // namespace kelmora::control

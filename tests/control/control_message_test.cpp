/*
 * Checks how read_control_message turns one JSON text into a ControlMessage, or into an error with
 * exact wording. Accepted texts go through read_as, which returns the expected alternative of the
 * action variant for field checks, while refused texts mostly go through refusal, which returns
 * the error string. Both an object with a "type" key and an array that starts with the type word
 * are covered. Refusals fall into two groups: those raised while the text is scanned end in a line
 * and column, and those about a single field or the number of elements do not.
 */
#include "control/control_message.hpp"

#include <gtest/gtest.h>

namespace kelmora::control {
namespace {

using Message = ControlMessage;

// A refused text or another message type is recorded as a failure, then T{} is returned, so the
// caller goes on comparing default values and may report further mismatches. EXPECT is needed here
// because gtest's fatal ASSERT macros work only in functions returning void.
template <class T>
T read_as(std::string_view text) {
  auto message = read_control_message(text);
  EXPECT_TRUE(message.ok()) << text << ": " << (message.ok() ? "" : message.error());
  if (!message.ok()) return T{};
  // The pointer leads into the local message, so the value has to be copied out before the
  // function returns.
  const T* value = std::get_if<T>(&message->action);
  EXPECT_NE(value, nullptr) << text << " read as " << message->type();
  return value ? *value : T{};
}

// Returns an empty string when the text is unexpectedly accepted, so a comparison with a non-empty
// expected error fails as well.
std::string refusal(std::string_view text) {
  auto message = read_control_message(text);
  EXPECT_FALSE(message.ok()) << text << " read as " << (message.ok() ? message->type() : "");
  return message.ok() ? "" : message.error();
}

TEST(ControlMessage, ObjectsReadInAnyOrderWithIntegersForFloatsAndUnknownKeysSkipped) {
  // The second text reverses the key order, adds outer spaces and holds an unknown key whose
  // nested value must be skipped whole.
  for (auto text : {R"({"type":"touch","x":0.5,"y":0.25,"phase":"began"})",
                    R"( {"phase":"began","y":0.25,"pressure":[1,{"a":null}],"x":0.5,"type":"touch"} )"}) {
    auto touch = read_as<Message::Touch>(text);
    EXPECT_EQ(touch.x, 0.5);
    EXPECT_EQ(touch.y, 0.25);
    EXPECT_EQ(touch.phase, "began");
  }
  auto integers = read_as<Message::Touch>(R"({"type":"touch","x":1,"y":-0,"phase":"moved"})");
  EXPECT_EQ(integers.x, 1.0);
  EXPECT_EQ(integers.y, 0.0);

  auto edge = read_as<Message::EdgeTouch>(R"({"type":"edgeTouch","x":0,"y":0.5,"phase":"ended","edge":"diagonal"})");
  EXPECT_EQ(edge.edge, "diagonal");  // the word is the executor's business
  auto multi = read_as<Message::MultiTouch>(R"({"type":"multiTouch","x1":0.1,"y1":0.2,"x2":0.3,"y2":0.4,"phase":"began"})");
  EXPECT_EQ(multi.y2, 0.4);
  EXPECT_EQ(read_as<Message::Crown>(R"({"type":"crown","delta":-2.5})").delta, -2.5);
  // An extra key is ignored even for a word without fields, whereas the array form with an extra
  // element is refused.
  EXPECT_TRUE(read_control_message(R"({"type":"home","x":1})").ok());
}

TEST(ControlMessage, OptionalFieldsAreAbsentWhenMissingOrNull) {
  auto key = read_as<Message::Key>(R"({"type":"key","keyCode":4})");
  EXPECT_EQ(key.key_code, 4);
  EXPECT_EQ(key.modifiers, std::nullopt);
  EXPECT_EQ(read_as<Message::Key>(R"({"type":"key","keyCode":65535,"modifiers":null})").modifiers, std::nullopt);
  // This is the largest 32-bit value; one more is refused in the field table below.
  EXPECT_EQ(read_as<Message::Key>(R"({"type":"key","keyCode":4,"modifiers":4294967295})").modifiers, 4294967295u);

  auto lock = read_as<Message::Button>(R"({"type":"button","button":"lock"})");
  EXPECT_EQ(lock.button, "lock");
  // Tests presence, not value: an optional holding 0 would fail here too.
  EXPECT_FALSE(lock.duration_ms || lock.phase || lock.usage_page || lock.usage);
  auto edge = read_as<Message::Button>(
      R"({"type":"button","button":"action","durationMs":5,"phase":"down","usagePage":12,"usage":233})");
  EXPECT_EQ(edge.phase, "down");
  EXPECT_EQ(edge.usage_page, 12u);
  EXPECT_EQ(edge.usage, 233u);
}

TEST(ControlMessage, EveryWordReadsAsItsVariant) {
  // The order matters, because each word's place here is matched against its alternative's index
  // in the variant.
  const char* words[] = {"dismissKeyboard", "toggleSoftwareKeyboard", "home",       "appSwitcher",
                         "rotateLeft",      "rotateRight",            "toggleAppearance"};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    auto message = read_control_message(std::string(R"({"type":")") + words[i] + "\"}");
    ASSERT_TRUE(message.ok()) << words[i];
    // Six alternatives come before these words, so "home", at i = 2, must have index 8.
    EXPECT_EQ(message->action.index(), 6 + i);
    EXPECT_EQ(message->type(), words[i]);
  }
}

TEST(ControlMessage, ArrayFormTakesTheFieldsInDeclarationOrder) {
  auto touch = read_as<Message::Touch>(R"(["touch", 0.5, 0.5, "ended"])");
  EXPECT_EQ(touch.phase, "ended");
  // The null holds the place of the optional modifiers. An object may leave that key out, but an
  // array of just the word and the key code is refused for its length.
  auto key = read_as<Message::Key>(R"(["key", 40, null])");
  EXPECT_EQ(key.key_code, 40);
  EXPECT_TRUE(read_control_message(R"(["home"])").ok());
  EXPECT_EQ(read_as<Message::Crown>(R"(["crown", 3])").delta, 3.0);
}

// Lengths in these errors leave out the type word, so "touch" with two numbers has length 2. When
// several fields are missing, the first in declaration order is named: x before y. Integers are
// accepted for floats, but 4.0 is not accepted for an integer.
TEST(ControlMessage, FieldRefusalsNameTheFieldWithoutPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"type":"touch","x":0.5,"phase":"began"})", "missing field `y`"},
      {R"({"type":"touch","phase":"began"})", "missing field `x`"},
      {R"({"type":"touch","x":0.5,"x":0.5,"y":1,"phase":"began"})", "duplicate field `x`"},
      {R"({"type":"button","durationMs":3})", "missing field `button`"},
      {R"({"type":"key","keyCode":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"type":"key","keyCode":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"type":"key","keyCode":4.0})", "invalid type: floating point `4.0`, expected u16"},
      {R"({"type":"key","keyCode":"4"})", "invalid type: string \"4\", expected u16"},
      {R"({"type":"key","keyCode":4,"modifiers":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"edgeTouch","x":0,"y":0,"phase":"began","edge":7})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"touch","x":"0.5","y":0,"phase":"began"})", "invalid type: string \"0.5\", expected f64"},
      {R"({"type":"touch","x":0,"y":0,"phase":null})", "invalid type: null, expected a string"},
      {R"({"type":"crown","delta":true})", "invalid type: boolean `true`, expected f64"},
      {R"(["touch", 0.5, 0.5])", "invalid length 2, expected struct variant ControlMessage::Touch with 3 elements"},
      {R"(["crown"])", "invalid length 0, expected struct variant ControlMessage::Crown with 1 element"},
      {R"(["key", 4])", "invalid length 1, expected struct variant ControlMessage::Key with 2 elements"},
      {R"(["touch", 0.5, 0.5, "ended", 1])", "invalid length 4, expected 3 elements in sequence"},
      // The fields are read before a surplus is refused.
      {R"(["touch", "a", 0.5, "ended", 1])", "invalid type: string \"a\", expected f64"},
      {R"(["crown", 1, 2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["home", 1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;
}

// Columns count from 1 and point at the last character read when the refusal arises. In the first
// case the closing quote of "Touch" is character 15; a missing type is known only at the closing
// brace, character 17 of the second text.
TEST(ControlMessage, ScanningRefusalsCarryTheirPosition) {
  // The words must stand in this order, as the whole error is compared as one string.
  const std::string expected_words =
      "expected one of `touch`, `edgeTouch`, `multiTouch`, `key`, `button`, `crown`, `dismissKeyboard`, "
      "`toggleSoftwareKeyboard`, `home`, `appSwitcher`, `rotateLeft`, `rotateRight`, `toggleAppearance`";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"type":"Touch","x":0,"y":0,"phase":"began"})", "unknown variant `Touch`, " + expected_words + " at line 1 column 15"},
      {R"({"x":0.5,"y":0.5})", "missing field `type` at line 1 column 17"},
      {R"({"type":"home","type":"home"})", "duplicate field `type` at line 1 column 21"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"42", "invalid type: integer `42`, expected internally tagged enum ControlMessage at line 1 column 2"},
      {R"("home")", "invalid type: string \"home\", expected internally tagged enum ControlMessage at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum ControlMessage at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ControlMessage at line 1 column 4"},
      {R"({"type":"home"} {})", "trailing characters at line 1 column 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.text;

  // Nothing has been read yet, hence column 0; only the ending is compared, which leaves the
  // reason's wording open.
  auto empty = refusal("");
  EXPECT_TRUE(empty.ends_with("at line 1 column 0")) << empty;
  // The brackets are never closed, so the nesting limit has to be reported before the end of the
  // text is.
  std::string deep(200, '[');
  EXPECT_NE(refusal(deep).find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace kelmora::control

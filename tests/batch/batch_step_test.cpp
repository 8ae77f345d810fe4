/*
 * Pins down how JSON bodies become batch steps and how steps are written back. Most cases are
 * tables of JSON text that go through the parser and then the decoder, with either an exact
 * refusal text or an expected step value at the end. Refusals are taken from the action route's
 * entry point, which adds a prefix, while accepted steps mostly use the single-step decoder, whose
 * errors come without one. Steps may be objects or arrays in field order, and the write-back test
 * ties both forms to the encoder. The final test covers batch bodies, their limits and the choice
 * between a batch and a lone step.
 */
#include "batch/batch_step.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parser.hpp"
#include "text/json.hpp"

namespace kelmora::batch {
namespace {

using Step = BatchStep;

// Compared as text inside the unknown-variant refusals, so the order and the backticks matter.
// `batch` is absent because it is recognised before step tags are looked up, and `assertNot` and
// `waitForNot` are two spellings of one kind.
const char* const kAllTags =
    "`sleep`, `tap`, `back`, `waitFor`, `assert`, `assertNot`, `waitForNot`, `query`, `scrollUntilVisible`, `key`, "
    "`keySequence`, `touch`, `touchSequence`, `edgeTouch`, `multiTouch`, `swipe`, `gesture`, `type`, `button`, "
    "`crown`, `launch`, `openUrl`, `home`, `dismissKeyboard`, `appSwitcher`, `rotateLeft`, `rotateRight`, "
    "`toggleAppearance`, `describe`";

// GoogleTest's fatal assertions need a function returning void, so a parse failure is recorded
// with the non-fatal form and a default value lets the caller carry on.
json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

// Decodes through the route's entry point, so the prefix is part of the result. The marker for an
// accepted body matches no expected message, which makes a body that wrongly reads show up as an
// ordinary mismatch.
std::string refusal(const std::string& body) {
  auto request = decode_action_body(parsed(body));
  return request.ok() ? "(accepted)" : request.error();
}

// Repeats the same step text n times with commas between: for n = 2 and a step S the list is `[S,
// S]`. Used to build bodies at and just over the step limit.
std::string steps_of(std::size_t n, const std::string& step) {
  std::string out = R"({"action": "batch", "steps": [)";
  for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + step;
  return out + "]}";
}

// The message is the complete text, prefix included, because the comparison is for equality and
// not for a substring.
struct Refusal {
  std::string body;
  std::string message;
};

// What the action route answers for bodies that do not read, prefix included.
TEST(BatchStepDecoding, RefusalTexts) {
  // The batch prefix appears only once the body is known to be a batch; `batchx` is still reported
  // as a step with an unknown tag. The two messages about the number of steps carry neither
  // prefix.
  const std::string step = "Invalid action payload: ";
  const std::string batch = "Invalid batch action payload: ";
  // When several things are wrong, one is reported. A member of the wrong kind comes before a
  // missing one: touch with only `y` set to `a` complains about the string, not about `x`. Among
  // bad members the order follows their names, not the body: swipe with `startX` then `endX` both
  // wrong reports `endX`, and `delayMs` comes before `up`. Missing members are named in field
  // order. In a batch the first step that fails decides the message. Array lengths are counted
  // without the tag, so `["sleep", 500]` has length 1.
  const std::vector<Refusal> cases = {
      // The tag.
      {R"({"action": "Home"})", step + "unknown variant `Home`, expected one of " + kAllTags},
      {R"({"action": " tap "})", step + "unknown variant ` tap `, expected one of " + kAllTags},
      {R"({"action": "tap\n\u0001"})", step + R"(unknown variant `tap\n\u{1}`, expected one of )" + kAllTags},
      {R"({"action": 5, "steps": []})", step + "invalid type: integer `5`, expected variant identifier"},
      {R"({"x": 1})", step + "missing field `action`"},
      {"[]", step + "missing field `action`"},
      {"[null]", step + "invalid type: unit value, expected variant identifier"},
      {R"("home")", step + "invalid type: string \"home\", expected internally tagged enum BatchStep"},
      {"null", step + "invalid type: unit value, expected internally tagged enum BatchStep"},
      {"true", step + "invalid type: boolean `true`, expected internally tagged enum BatchStep"},
      {"1.5", step + "invalid type: floating point `1.5`, expected internally tagged enum BatchStep"},
      {R"({"action": "batchx", "steps": []})", step + "unknown variant `batchx`, expected one of " + kAllTags},
      // Numeric kinds and ranges.
      {R"({"action": "swipe", "startX": 0.1, "startY": 0.5, "endX": 0.9, "endY": 0.5, "durationMs": 300.0})",
       step + "invalid type: floating point `300.0`, expected u64"},
      {R"({"action": "swipe", "startX": 0, "startY": 0, "endX": 1, "endY": 1, "durationMs": -5})",
       step + "invalid value: integer `-5`, expected u64"},
      {R"({"action": "swipe", "startX": 0, "startY": 0, "endX": 1, "endY": 1, "steps": 4294967296})",
       step + "invalid value: integer `4294967296`, expected u32"},
      {R"({"action": "key", "keyCode": 65536})", step + "invalid value: integer `65536`, expected u16"},
      {R"({"action": "button", "button": "home", "durationMs": 4294967296})",
       step + "invalid value: integer `4294967296`, expected u32"},
      {R"({"action": "sleep", "ms": 1.5})", step + "invalid type: floating point `1.5`, expected u64"},
      {R"({"action": "sleep", "ms": 1e3})", step + "invalid type: floating point `1000.0`, expected u64"},
      {R"({"action": "sleep", "ms": -0})", step + "invalid type: floating point `-0.0`, expected u64"},
      {R"({"action": "sleep", "ms": 18446744073709551616})",
       step + "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"action": "describe", "maxDepth": -1})", step + "invalid value: integer `-1`, expected usize"},
      {R"({"action": "query", "limit": 2.5})", step + "invalid type: floating point `2.5`, expected usize"},
      {R"({"action": "tap", "selector": {"index": "1"}})", step + "invalid type: string \"1\", expected usize"},
      {R"({"action": "keySequence", "keyCodes": [4, 5, -1]})", step + "invalid value: integer `-1`, expected u16"},
      {R"({"action": "keySequence", "keyCodes": 4})", step + "invalid type: integer `4`, expected a sequence"},
      // Other kinds; required members given null; escaping of a found string.
      {R"({"action": "touch", "x": null, "y": 0})", step + "invalid type: unit value, expected f64"},
      {R"({"action": "touch", "x": "a\"b\n", "y": 0})", step + R"(invalid type: string "a\"b\n", expected f64)"},
      {R"({"action": "touch", "x": 0, "y": 0, "down": 1})", step + "invalid type: integer `1`, expected a boolean"},
      {R"({"action": "edgeTouch", "x": 0, "y": 0, "phase": 5, "edge": "left"})",
       step + "invalid type: integer `5`, expected a string"},
      {R"({"action": "launch", "bundleId": null})", step + "invalid type: unit value, expected a string"},
      {R"({"action": "crown", "delta": [1]})", step + "invalid type: sequence, expected f64"},
      {R"({"action": "type", "text": {}})", step + "invalid type: map, expected a string"},
      // Missing members, and the order problems are found in.
      {R"({"action": "key"})", step + "missing field `keyCode`"},
      {R"({"action": "touch"})", step + "missing field `x`"},
      {R"({"action": "touch", "x": 10})", step + "missing field `y`"},
      {R"({"action": "touch", "y": "a"})", step + "invalid type: string \"a\", expected f64"},
      {R"({"action": "touch", "x": 10, "y": 20, "up": "yes", "delayMs": -1})",
       step + "invalid value: integer `-1`, expected u64"},
      {R"({"action": "swipe", "startX": "b", "endX": "a"})", step + "invalid type: string \"a\", expected f64"},
      {R"({"action": "multiTouch", "x1": 0, "y1": 0, "x2": 1, "y2": 1})", step + "missing field `phase`"},
      // Nested records.
      {R"({"action": "tap", "selector": null})", step + "invalid type: unit value, expected struct ElementSelectorPayload"},
      {R"({"action": "waitFor", "selector": "Done"})",
       step + "invalid type: string \"Done\", expected struct ElementSelectorPayload"},
      {R"({"action": "query", "selector": {"type": "Button", "elementType": "Button"}})",
       step + "duplicate field `elementType`"},
      {R"({"action": "query", "selector": {"elementType": 5, "type": "Button"}})",
       step + "invalid type: integer `5`, expected a string"},
      {R"({"action": "tap", "expect": {"selector": 5}})", step + "invalid type: integer `5`, expected struct ElementSelectorPayload"},
      {R"({"action": "tap", "expect": 5})", step + "invalid type: integer `5`, expected struct WaitForPayload"},
      // Selectors that would match any element: only unknown members, or selector fields beside "selector".
      {R"({"action": "assert", "selector": {"width": 100, "height": 100}})",
       step + "selector names no field it understands: `height`, `width` (a selector takes `text`, `id`, `label`, "
              "`value`, `elementType`, `index`, `enabled`, `checked`, `focused`, `selected`, `regex`, "
              "`shownText`, `onScreen`, `innermost`)"},
      {R"({"action": "assert", "text": "X"})",
       step + "selector fields stand beside `selector`: `text`; give them inside `selector`"},
      {R"({"action": "tap", "selector": {"id": "a"}, "label": "b", "index": 1})",
       step + "selector fields stand beside `selector`: `index`, `label`; give them inside `selector`"},
      {R"({"action": "tap", "expect": {"type": "Button"}})",
       step + "selector fields stand beside `selector`: `type`; give them inside `selector`"},
      {R"({"action": "touchSequence", "events": [{"x": 0, "y": 0, "phase": "began"}, {"x": 0, "y": 0}]})",
       step + "missing field `phase`"},
      {R"({"action": "touchSequence", "events": [null]})", step + "invalid type: unit value, expected struct TouchSequenceEvent"},
      {R"({"action": "touchSequence", "events": [[0, 0]]})",
       step + "invalid length 2, expected struct TouchSequenceEvent with 4 elements"},
      {R"({"action": "tap", "selector": ["a", null, null, null, null, null, null, null, null, null, null, null, null, null, null]})",
       step + "invalid length 15, expected 14 elements in sequence"},
      // The array form.
      {R"(["sleep", 500])", step + "invalid length 1, expected struct variant BatchStep::Sleep with 2 elements"},
      {R"(["back"])", step + "invalid length 0, expected struct variant BatchStep::Back with 3 elements"},
      {R"(["touch", 0, 0, null, null, null])", step + "invalid length 5, expected struct variant BatchStep::Touch with 6 elements"},
      {R"(["keySequence", [1]])", step + "invalid length 1, expected struct variant BatchStep::KeySequence with 2 elements"},
      {R"(["launch"])", step + "invalid length 0, expected struct variant BatchStep::Launch with 3 elements"},
      {R"(["launch", "a", false, false, "b"])", step + "invalid length 4, expected 3 elements in sequence"},
      {R"(["launch", 5, "b"])", step + "invalid type: integer `5`, expected a string"},
      {R"(["sleep", 1, 2, 3])", step + "invalid length 3, expected 2 elements in sequence"},
      {R"(["home", 1])", step + "invalid length 1, expected 0 elements in sequence"},
      {R"(["tap", 0.5])", step + "invalid length 1, expected struct TapElementPayload with 11 elements"},
      {R"(["waitFor"])", step + "invalid length 0, expected struct WaitForPayload with 6 elements"},
      {R"(["touch", null, 0, null, null, null, null])", step + "invalid type: unit value, expected f64"},
      {R"(["Home"])", step + "unknown variant `Home`, expected one of " + kAllTags},
      // Batches.
      {R"({"action": "batch"})", batch + "missing field `steps`"},
      {R"({"action": "batch", "steps": 5})", batch + "invalid type: integer `5`, expected a sequence"},
      {R"({"action": "batch", "steps": {}})", batch + "invalid type: map, expected a sequence"},
      {R"({"action": "batch", "steps": []})", "Batch action must include at least one step."},
      {R"({"action": "batch", "steps": [{"action": "home"}], "continueOnError": "yes"})",
       batch + "invalid type: string \"yes\", expected a boolean"},
      {R"({"action": "batch", "steps": 5, "continueOnError": 1})", batch + "invalid type: integer `1`, expected a boolean"},
      {R"({"action": " Batch ", "steps": [{"action": "home"}, {"action": "touch", "x": 1}, {"action": 5}]})",
       batch + "missing field `y`"},
      {R"({"action": "batch", "steps": ["home"]})",
       batch + "invalid type: string \"home\", expected internally tagged enum BatchStep"},
      {steps_of(257, R"({"action": "home"})"), "Batch action cannot contain more than 256 steps."},
  };
  // The non-fatal form lets the remaining rows run after a mismatch, and the body is printed to
  // tell them apart.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.body), c.message) << c.body;

  // A step that does not read is reported in place of the count.
  std::string many = steps_of(257, R"({"action": "home"})");
  // The first `home` plus 10 lands just past the opening brace of the second step, so the search
  // finds the third step and replaces that one. The 18 characters removed are the length of one
  // step, which leaves the total at 257 and the list still over the limit.
  many.replace(many.find(R"({"action": "home"})", many.find("home") + 10), 18, R"({"motion": "home"})");
  EXPECT_EQ(refusal(many), batch + "missing field `action`");
}

// A step of kind V with the members `set` gives, the others empty.
template <class V, class F>
Step with(F set) {
  // Braces value-initialise the members, so optionals start empty and plain numbers start at zero.
  // What the setter leaves alone is therefore compared too, and a decoder that filled in an extra
  // member would fail the test.
  V v{};
  set(v);
  return Step{std::move(v)};
}

// The whole step is compared, including members the body never mentions.
struct Accepted {
  std::string body;
  Step expected;
};

// Covers what the decoder tolerates. Unknown members are ignored, and names are case-sensitive, so
// `X` does not clash with `x`. Null in an optional member means not given. When a key is repeated
// the last one counts, and the earlier bad value `x` for `keyCode` raises no complaint. Whole
// numbers are accepted where a double is expected. The largest values, such as 65535 for a key
// code, must read here, while one more is refused in the table above.
TEST(BatchStepDecoding, AcceptedSteps) {
  // Shared by the `waitForNot` and `assertNot` rows, which must decode to the same kind with the
  // same selector.
  ElementSelectorPayload done;
  done.label = "Done";
  // Expected for `type`, which is another name for `elementType`. The row with the unknown `shape`
  // still reads because one selector member is understood; a selector with only unknown members is
  // refused.
  ElementSelectorPayload button;
  button.element_type = "Button";
  const std::vector<Accepted> cases = {
      {R"({"action": "touch", "x": 1, "y": 0})", with<Step::Touch>([](auto& s) { s.x = 1.0; s.y = 0.0; })},
      {R"({"action": "touch", "x": 0.5, "y": 0.25, "phase": null, "extra": 1, "X": "no"})",
       with<Step::Touch>([](auto& s) { s.x = 0.5; s.y = 0.25; })},
      {R"({"action": "touch", "y": 2, "x": 10, "edge": true, "delayMs": 18446744073709551615})",
       with<Step::Touch>([](auto& s) { s.x = 10; s.y = 2; s.delay_ms = 18446744073709551615u; })},
      {R"({"action": "tap"})", {Step::Tap{}}},
      {R"({"action": "tap", "expect": null, "selector": {}})", {Step::Tap{}}},
      {R"({"action": "waitForNot", "selector": {"label": "Done"}})", with<Step::AssertNot>([&](auto& s) { s.payload.selector = done; })},
      {R"({"action": "assertNot", "selector": {"label": "Done"}})", with<Step::AssertNot>([&](auto& s) { s.payload.selector = done; })},
      {R"({"action": "query", "selector": {"type": "Button"}})", with<Step::Query>([&](auto& s) { s.payload.selector = button; })},
      {R"({"action": "query", "selector": {"type": "Button", "shape": "round"}})",
       with<Step::Query>([&](auto& s) { s.payload.selector = button; })},
      {R"({"action": "launch", "bundleId": "a", "stopApp": true})",
       with<Step::Launch>([](auto& s) { s.bundle_id = "a"; s.stop_app = true; })},
      {R"({"action": "keySequence", "keyCodes": []})", {Step::KeySequence{}}},
      {R"({"action": "key", "keyCode": 65535, "modifiers": 4294967295})",
       with<Step::Key>([](auto& s) { s.key_code = 65535; s.modifiers = 4294967295u; })},
      {R"({"action": "key", "keyCode": "x", "keyCode": 5})", with<Step::Key>([](auto& s) { s.key_code = 5; })},
      {R"({"action": "sleep", "seconds": 2})", with<Step::Sleep>([](auto& s) { s.seconds = 2.0; })},
      {R"({"action": "sleep", "ms": null})", {Step::Sleep{}}},
      {R"({"action": "home", "x": 1, "steps": [1, 2]})", {Step::Home{}}},
      {R"(["sleep", 500, null])", with<Step::Sleep>([](auto& s) { s.ms = 500; })},
      {R"(["home"])", {Step::Home{}}},
      {R"(["swipe", 0.1, 0.5, 0.9, 0.5, null, 0])",
       with<Step::Swipe>([](auto& s) {
         // Values after the tag fill the fields in order: four coordinates, then the duration,
         // then the steps. The null leaves the duration empty while the 0 is kept as a given
         // value, so an empty optional and a zero must stay distinct.
         s.start_x = 0.1;
         s.start_y = 0.5;
         s.end_x = 0.9;
         s.end_y = 0.5;
         s.steps = 0u;
       })},
      {R"(["touchSequence", [[0.5, 0.5, "began", null], {"phase": "ended", "x": 1, "y": 1, "delayMsAfter": 3}]])",
       {Step::TouchSequence{{{0.5, 0.5, "began", {}}, {1, 1, "ended", 3u}}}}},
  };
  for (const auto& c : cases) {
    auto step = decode_batch_step(parsed(c.body));
    // Leaves the test before a failed result is dereferenced, with the body and the decoder's
    // reason in the output.
    ASSERT_TRUE(step.ok()) << c.body << ": " << step.error();
    EXPECT_EQ(*step, c.expected) << c.body;
  }
  // Text and free-form values read alike.
  EXPECT_EQ(*decode_batch_step(std::string_view(R"({"action": "waitForNot"})")), (Step{Step::AssertNot{}}));
  // A braced list of pairs that each begin with a string becomes a JSON object in nlohmann, so
  // this is the object form. The integer -2 must arrive as the double -2.0.
  EXPECT_EQ(*decode_batch_step(nlohmann::json{{"action", "crown"}, {"delta", -2}}), (Step{Step::Crown{-2.0}}));
  // Text that is not JSON returns the parser's own message with its position, and no payload
  // prefix is added at this level.
  EXPECT_EQ(decode_batch_step(std::string_view("{")).error(), "EOF while parsing an object at line 1 column 1");
}

// The object form with every member given, the array form of the same step in field order,
// and what writing the step gives: all three must agree.
TEST(BatchStepDecoding, ObjectAndArrayFormsAgreeAndWriteBack) {
  // Uses the canonical name `elementType` and not `type`, because the text is later compared with
  // what the encoder writes. The line break inside the raw string is plain white space to the JSON
  // parser.
  const std::string selector =
      R"({"text": "t", "id": "i", "label": "l", "value": "v", "elementType": "Button", "index": 2,
          "enabled": true, "checked": false, "focused": true, "selected": false, "regex": true})";
  // Eleven values for a selector that has fourteen positions: the trailing `shownText`, `onScreen`
  // and `innermost` may be left off. The order must match the field order, since positions are all
  // an array has to go by.
  const std::string selector_array = R"(["t", "i", "l", "v", "Button", 2, true, false, true, false, true])";
  // Serves twice, as the value of `expect` in the tap row and, with its first character cut off,
  // as the body of the waiting steps.
  const std::string wait = R"({"selector": )" + selector +
                           R"(, "source": "native", "maxDepth": 4, "includeHidden": true, "timeoutMs": 900, "pollMs": 20})";
  const std::string wait_array = "[" + selector_array + R"(, "native", 4, true, 900, 20])";
  // Two spellings of one step. The object text is also the reference for the encoder, so it must
  // use the names and the tag that the encoder writes.
  struct Form {
    std::string object;
    std::string array;
  };
  // `substr(1)` removes the opening bracket so that the tag can be put in front: `{"action":
  // "waitFor", ` followed by the rest of the shared text makes one valid object. The assertNot row
  // uses `waitForNot` in its array, which proves that both tags give the same step and that
  // `assertNot` is the one written. Launch gives only its first value in the array; the flags
  // after it may be left off.
  const std::vector<Form> forms = {
      {R"({"action": "sleep", "ms": 5, "seconds": 1.5})", R"(["sleep", 5, 1.5])"},
      {R"({"action": "tap", "x": 0.25, "y": 0.75, "normalized": false, "selector": )" + selector +
           R"(, "source": "ax", "maxDepth": 3, "includeHidden": false, "waitTimeoutMs": 100, "pollMs": 10,
              "durationMs": 60, "expect": )" + wait + "}",
       R"(["tap", 0.25, 0.75, false, )" + selector_array + R"(, "ax", 3, false, 100, 10, 60, )" + wait_array + "]"},
      {R"({"action": "back", "timeoutMs": 5000, "pollMs": 100, "fallbackSwipe": false})", R"(["back", 5000, 100, false])"},
      {R"({"action": "waitFor", )" + wait.substr(1), R"(["waitFor", )" + wait_array.substr(1)},
      {R"({"action": "assert", )" + wait.substr(1), R"(["assert", )" + wait_array.substr(1)},
      {R"({"action": "assertNot", )" + wait.substr(1), R"(["waitForNot", )" + wait_array.substr(1)},
      {R"({"action": "query", "selector": )" + selector + R"(, "source": "s", "maxDepth": 1, "includeHidden": true, "limit": 7})",
       R"(["query", )" + selector_array + R"(, "s", 1, true, 7])"},
      {R"({"action": "scrollUntilVisible", "selector": )" + selector +
           R"(, "source": "s", "maxDepth": 1, "includeHidden": true, "timeoutMs": 2, "pollMs": 3, "direction": "up",
              "durationMs": 4, "steps": 5})",
       R"(["scrollUntilVisible", )" + selector_array + R"(, "s", 1, true, 2, 3, "up", 4, 5])"},
      {R"({"action": "key", "keyCode": 40, "modifiers": 2})", R"(["key", 40, 2])"},
      {R"({"action": "keySequence", "keyCodes": [4, 5], "delayMs": 12})", R"(["keySequence", [4, 5], 12])"},
      {R"({"action": "touch", "x": 0.1, "y": 0.2, "phase": "moved", "down": true, "up": false, "delayMs": 7})",
       R"(["touch", 0.1, 0.2, "moved", true, false, 7])"},
      {R"({"action": "touchSequence", "events": [{"x": 0.1, "y": 0.2, "phase": "began", "delayMsAfter": 9}]})",
       R"(["touchSequence", [[0.1, 0.2, "began", 9]]])"},
      {R"({"action": "edgeTouch", "x": 0, "y": 0.5, "phase": "began", "edge": "left"})",
       R"(["edgeTouch", 0, 0.5, "began", "left"])"},
      {R"({"action": "multiTouch", "x1": 0.1, "y1": 0.2, "x2": 0.3, "y2": 0.4, "phase": "ended"})",
       R"(["multiTouch", 0.1, 0.2, 0.3, 0.4, "ended"])"},
      {R"({"action": "swipe", "startX": 0.1, "startY": 0.2, "endX": 0.3, "endY": 0.4, "durationMs": 350, "steps": 12})",
       R"(["swipe", 0.1, 0.2, 0.3, 0.4, 350, 12])"},
      {R"({"action": "gesture", "preset": "pinch", "durationMs": 300, "delta": -0.5, "steps": 8})",
       R"(["gesture", "pinch", 300, -0.5, 8])"},
      {R"({"action": "type", "text": "héllo \"x\"", "delayMs": 12})", R"(["type", "héllo \"x\"", 12])"},
      {R"({"action": "button", "button": "home", "durationMs": 60, "phase": "down", "usagePage": 12, "usage": 64})",
       R"(["button", "home", 60, "down", 12, 64])"},
      {R"({"action": "crown", "delta": 1.25})", R"(["crown", 1.25])"},
      {R"({"action": "launch", "bundleId": "com.example.app"})", R"(["launch", "com.example.app"])"},
      {R"({"action": "openUrl", "url": "https://example.com/?a=1&b='2'"})", R"(["openUrl", "https://example.com/?a=1&b='2'"])"},
      {R"({"action": "home"})", R"(["home"])"},
      {R"({"action": "dismissKeyboard"})", R"(["dismissKeyboard"])"},
      {R"({"action": "appSwitcher"})", R"(["appSwitcher"])"},
      {R"({"action": "rotateLeft"})", R"(["rotateLeft"])"},
      {R"({"action": "rotateRight"})", R"(["rotateRight"])"},
      {R"({"action": "toggleAppearance"})", R"(["toggleAppearance"])"},
      {R"({"action": "describe", "source": "native", "maxDepth": 18446744073709551615, "includeHidden": true})",
       R"(["describe", "native", 18446744073709551615, true])"},
  };
  // Indexed by the numeric value of the step's kind, so that a kind without a row in the table is
  // noticed after the loop.
  std::vector<bool> kinds_seen(29, false);
  for (const auto& form : forms) {
    auto from_object = decode_batch_step(parsed(form.object));
    auto from_array = decode_batch_step(parsed(form.array));
    // Both results are checked before either is dereferenced, and the text of the failing form is
    // printed with the reason.
    ASSERT_TRUE(from_object.ok()) << form.object << ": " << from_object.error();
    ASSERT_TRUE(from_array.ok()) << form.array << ": " << from_array.error();
    EXPECT_EQ(*from_object, *from_array) << form.object;
    // Comparing JSON values and not text makes member order irrelevant, and nlohmann compares
    // numbers by value, so `"x": 0` equals the 0.0 written from a double.
    EXPECT_EQ(batch_step_to_json(*from_object), parsed(form.object).to_nlohmann()) << form.object;
    kinds_seen[static_cast<std::size_t>(from_object->kind())] = true;
  }
  // There are 28 kinds for 29 tags, because `assertNot` and `waitForNot` share one. A kind added
  // later needs its own row in the table and a higher bound here, or it goes unnoticed.
  for (std::size_t k = 0; k < 28; ++k) EXPECT_TRUE(kinds_seen[k]) << batch_step_action(static_cast<Step::Kind>(k));
}

// Optional members that are empty are omitted and not written as null, and an empty selector
// vanishes entirely. A required member is written even at its default, as with `keyCode` 0, since
// a key step without it would not read back.
TEST(BatchStepDecoding, WritingLeavesOutWhatIsNotGiven) {
  EXPECT_EQ(batch_step_to_json(Step{Step::Tap{}}), nlohmann::json({{"action", "tap"}}));
  TapElementPayload tap;
  tap.x = 2;  // a whole double stays a float, so that it reads back as a number
  tap.selector.regex = true;
  // Compares the dumped text, because a comparison of JSON values would treat 2 and 2.0 as equal
  // and miss the difference. The selector appears now that one of its members is set, and nlohmann
  // sorts object keys, which fixes the order.
  EXPECT_EQ(kelmora::json::dump(encode_batch_step(Step{Step::Tap{tap}}).to_nlohmann()),
            R"({"action":"tap","selector":{"regex":true},"x":2.0})");
  EXPECT_EQ(batch_step_to_json(Step{Step::Key{}}), nlohmann::json({{"action", "key"}, {"keyCode", 0}}));
}

// The batch word is matched more loosely than step tags: it is trimmed and its case ignored,
// whereas ` tap ` and `Home` are refused.
TEST(BatchStepDecoding, BatchBodies) {
  auto read = [](const std::string& body) { return decode_action_body(parsed(body)); };
  auto one = read(R"({"action": " Batch ", "steps": [{"action": "home"}]})");
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_TRUE(std::holds_alternative<BatchPayload>(*one));
  // With `continueOnError` absent the payload holds an empty optional and not false, so later code
  // can still tell the two apart.
  EXPECT_EQ(std::get<BatchPayload>(*one), (BatchPayload{{Step{Step::Home{}}}, std::nullopt}));

  // Unicode white space around the word, ASCII case only.
  EXPECT_TRUE(is_batch_body(parsed("{\"action\": \"\\u00a0BATCH\\u2003\"}")));
  // The whole word must match after trimming; a longer word that begins with `batch` does not
  // count.
  EXPECT_FALSE(is_batch_body(parsed(R"({"action": "batches"})")));
  // A batch exists only in object form, so an array with this word as its tag is not taken for
  // one.
  EXPECT_FALSE(is_batch_body(parsed(R"(["batch"])")));

  // The payload decoder reads a body without an `action` member, ignores unknown members and
  // accepts steps in array form. Null for the flag reads as not given.
  auto flags = decode_batch_payload(parsed(R"({"steps": [["home"]], "continueOnError": null, "extra": 1})"));
  ASSERT_TRUE(flags.ok()) << flags.error();
  EXPECT_FALSE(flags->continue_on_error.has_value());
  EXPECT_TRUE(decode_batch_payload(parsed(R"({"steps": []})")).ok());  // counting is the route's
  // Unlike single steps, the payload has no array form, and the reason comes back without the
  // prefix that the route adds.
  EXPECT_EQ(decode_batch_payload(parsed("[]")).error(), "invalid type: sequence, expected struct BatchPayload");

  // The limit is inclusive: 256 steps read, while 257 are refused in the table of refusals.
  auto full = read(steps_of(256, R"({"action": "sleep", "ms": 0})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(std::get<BatchPayload>(*full).steps.size(), 256u);

  // A body that is not a batch comes back as the step itself and not as a batch of one, so callers
  // must look at which alternative the result holds.
  auto single = read(R"({"action": "home"})");
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(std::get<Step>(*single).kind(), Step::Kind::Home);
}

}  // namespace
}  // namespace kelmora::batch

/*
 * Pins down how one line of batch text becomes a JSON step, how a list of lines becomes a request
 * body, and how key and modifier names become numbers. Most lines pass through translated(), which
 * records a refusal without ending the test and then yields a null value that equals none of the
 * expected objects. Expected steps start from a full set of defaults and are patched by with(), so
 * a missing or surplus member fails as surely as a wrong value. Refusals are compared by their
 * whole message, and the key parsers are also called directly at the end.
 */
#include "batch/batch_translation.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "batch/key_parsers.hpp"
#include "text/json.hpp"

namespace kelmora::batch {
namespace {

using Json = nlohmann::json;

// The selector of a line that names no element: ten members are null and `regex` is false. Members
// that were not given are present as null, not left out, so a row that expects a selector has to
// start from this object.
Json empty_selector() {
  return Json{{"text", nullptr},     {"id", nullptr},      {"label", nullptr},   {"value", nullptr},
              {"elementType", nullptr}, {"index", nullptr}, {"enabled", nullptr}, {"checked", nullptr},
              {"focused", nullptr},  {"selected", nullptr}, {"regex", false}};
}

// Passing true makes update() merge nested objects instead of replacing them. A change of
// {"selector": {"label": "Done"}} therefore sets one member and keeps the other ten. A null in the
// changes is stored as null; it does not delete the member as a JSON merge patch would. The object
// is taken by value, so the shared defaults stay untouched from row to row.
Json with(Json object, const Json& changes) {
  object.update(changes, true);
  return object;
}

Json translated(const std::string& line) {
  auto step = batch_line_to_json_step(line);
  EXPECT_TRUE(step.ok()) << line << ": " << (step.ok() ? "" : step.error().message());
  return step.ok() ? *step : Json();
}

TEST(BatchLineToJsonStep, WholeObjectsOfTheSteps) {
  // What `tap` yields with every option left at its default except the two coordinates and the
  // flag. `pollMs` is 100 although the option that sets it is spelled `--poll-interval-ms`.
  const Json tap = {{"action", "tap"},      {"x", 0.5},         {"y", 0.5},    {"normalized", true},
                    {"selector", empty_selector()}, {"durationMs", 60}, {"waitTimeoutMs", 0}, {"pollMs", 100}};
  // Defaults shared by the waiting, asserting and scrolling steps. There is no `action` here, so
  // each row has to add its own; the scrolling rows also raise the timeout to 10000 and add a
  // direction.
  const Json wait = {{"selector", empty_selector()}, {"source", nullptr}, {"maxDepth", nullptr},
                     {"includeHidden", false},      {"timeoutMs", 5000},  {"pollMs", 100}};
  // The rows fix how unreadable input falls back. `tap` ignores bare words, while `touch 100 200`
  // takes them as x and y. In `touch 5 6 --x abc` the bad option gives 0, not the word 5. An
  // infinite coordinate becomes null. In the `swipe --steps` row 4294967296 is word 2 and so
  // becomes startY, yet as a step count it is one more than 32 bits hold, and `steps` stays 12. An
  // unreadable `--timeout-ms` leaves the default 5000 even when a good `--wait-timeout-ms`
  // follows.
  const std::pair<std::string, Json> cases[] = {
      {"tap --x 0.5 --y 0.5 --normalized", tap},
      {"tap --normalized --x 0.5 --y 0.5", tap},
      {"tap --x 0.5 --y 0.5 --normalized 1", with(tap, {{"normalized", false}})},
      {"tap 10 20", with(tap, {{"x", nullptr}, {"y", nullptr}, {"normalized", false}})},
      {"tap --x=inf --y abc --duration-ms 7 --wait-timeout-ms x --poll-interval-ms 5",
       with(tap, {{"x", nullptr}, {"y", nullptr}, {"normalized", false}, {"durationMs", 7}, {"pollMs", 5}})},
      {"touch 100 200",
       {{"action", "touch"}, {"x", 100.0}, {"y", 200.0}, {"phase", "began"}, {"down", false}, {"up", false}, {"delayMs", 100}}},
      {"touch 5 6 --x abc --phase moved --down --up",
       {{"action", "touch"}, {"x", 0.0}, {"y", 6.0}, {"phase", "moved"}, {"down", true}, {"up", true}, {"delayMs", 100}}},
      {"touch", {{"action", "touch"}, {"x", 0.0}, {"y", 0.0}, {"phase", "began"}, {"down", false}, {"up", false}, {"delayMs", 100}}},
      {"touch --x inf --y 1",
       {{"action", "touch"}, {"x", nullptr}, {"y", 1.0}, {"phase", "began"}, {"down", false}, {"up", false}, {"delayMs", 100}}},
      {"swipe", {{"action", "swipe"}, {"startX", 0.5}, {"startY", 0.75}, {"endX", 0.5}, {"endY", 0.25}, {"durationMs", 350}, {"steps", 12}}},
      {"swipe 0.1 0.2 0.3 0.4 --steps 20",
       {{"action", "swipe"}, {"startX", 0.1}, {"startY", 0.2}, {"endX", 0.3}, {"endY", 0.4}, {"durationMs", 350}, {"steps", 20}}},
      // Positional coordinates are words 1 to 4 whatever they are, options included.
      {"swipe --steps 4294967296 --duration-ms 18446744073709551615",
       {{"action", "swipe"}, {"startX", 0.5}, {"startY", 4294967296.0}, {"endX", 0.5}, {"endY", 18446744073709551615.0},
        {"durationMs", 18446744073709551615u}, {"steps", 12}}},
      {"gesture", {{"action", "gesture"}, {"preset", "scroll-down"}, {"durationMs", nullptr}, {"delta", nullptr}, {"steps", 12}}},
      {"gesture swipe-from-left-edge --duration-ms 80 --delta 0.3",
       {{"action", "gesture"}, {"preset", "swipe-from-left-edge"}, {"durationMs", 80}, {"delta", 0.3}, {"steps", 12}}},
      {"crown", {{"action", "crown"}, {"delta", 50.0}}},
      {"crown --delta -30", {{"action", "crown"}, {"delta", -30.0}}},
      {"back", {{"action", "back"}, {"timeoutMs", 5000}, {"pollMs", 100}, {"fallbackSwipe", true}}},
      {"back --no-fallback-swipe", {{"action", "back"}, {"timeoutMs", 5000}, {"pollMs", 100}, {"fallbackSwipe", false}}},
      {"type", {{"action", "type"}, {"text", ""}, {"delayMs", 12}}},
      {"type 'hello world' --delay-ms 0", {{"action", "type"}, {"text", "hello world"}, {"delayMs", 0}}},
      {"button home --duration-ms 4294967296", {{"action", "button"}, {"button", "home"}, {"durationMs", 0}}},
      {"launch", {{"action", "launch"}, {"bundleId", ""}}},
      {"open-url https://example.com/?a=1", {{"action", "openUrl"}, {"url", "https://example.com/?a=1"}}},
      {"sleep 500", {{"action", "sleep"}, {"ms", 500}}},
      {"sleep 500ms", {{"action", "sleep"}, {"ms", 500}}},
      {"sleep 0.5s", {{"action", "sleep"}, {"ms", 500}}},
      {"sleep --seconds 0.5", {{"action", "sleep"}, {"ms", 500}}},
      {"wait-for --label Done --timeout-ms 2000",
       with(wait, {{"action", "waitFor"}, {"selector", {{"label", "Done"}}}, {"timeoutMs", 2000}})},
      {"waitFor --label Done --wait-timeout-ms 2000",
       with(wait, {{"action", "waitFor"}, {"selector", {{"label", "Done"}}}, {"timeoutMs", 2000}})},
      {"wait-for --label Done --timeout-ms x --wait-timeout-ms 2000",
       with(wait, {{"action", "waitFor"}, {"selector", {{"label", "Done"}}}})},
      {"assert --enabled maybe --checked=no --focused YES --source native-ax --max-depth 3 --include-hidden",
       with(wait, {{"action", "assert"}, {"selector", {{"checked", false}, {"focused", true}}}, {"source", "native-ax"},
                   {"maxDepth", 3}, {"includeHidden", true}})},
      {"assert --regex --text ^Log", with(wait, {{"action", "assert"}, {"selector", {{"text", "^Log"}, {"regex", true}}}})},
      {"wait-for-not --id Spinner", with(wait, {{"action", "assertNot"}, {"selector", {{"id", "Spinner"}}}})},
      {"assertNot --element-type Button --index 2 --value ''",
       with(wait, {{"action", "assertNot"}, {"selector", {{"elementType", "Button"}, {"index", 2}, {"value", ""}}}})},
      {"scroll-until-visible --text Settings",
       with(wait, {{"action", "scrollUntilVisible"}, {"selector", {{"text", "Settings"}}}, {"timeoutMs", 10000}, {"direction", "down"}})},
      {"scrollUntilVisible --id x --direction up",
       with(wait, {{"action", "scrollUntilVisible"}, {"selector", {{"id", "x"}}}, {"timeoutMs", 10000}, {"direction", "up"}})},
      {"home", {{"action", "home"}}},
      {"app-switcher", {{"action", "appSwitcher"}}},
      {"rotate-left", {{"action", "rotateLeft"}}},
      {"rotate-right", {{"action", "rotateRight"}}},
      {"dismiss-keyboard", {{"action", "dismissKeyboard"}}},
      {"toggle-appearance", {{"action", "toggleAppearance"}}},
  };
  // JSON equality compares numbers by value, so 500 and 500.0 count as equal here. These rows fix
  // the values of a step, not whether a number is stored as an integer or as a floating-point
  // value.
  for (const auto& [line, expected] : cases) EXPECT_EQ(translated(line), expected) << line;
}

// An expectation for after the tap is a nested object with a smaller selector: five members,
// without `text`, `regex` or the state flags. It has its own source, depth and timeout, separate
// from those of the tap.
TEST(BatchLineToJsonStep, TapExpectation) {
  const Json step = translated("tap --id Login --expect-label Welcome");
  EXPECT_EQ(step["selector"]["id"], "Login");
  // The parentheses around the initialiser are required: the preprocessor does not treat braces as
  // grouping and would split the macro's argument at the commas.
  EXPECT_EQ(step["expect"], (Json{{"selector", {{"id", nullptr}, {"label", "Welcome"}, {"value", nullptr}, {"elementType", nullptr},
                                                {"index", nullptr}}},
                                  {"source", "native-ax"},
                                  {"maxDepth", 8},
                                  {"includeHidden", false},
                                  {"timeoutMs", 5000},
                                  {"pollMs", 100}}));
  // Options that only tune an expectation do not create one. Without something to look for, the
  // `expect` member is absent altogether, not null.
  EXPECT_FALSE(translated("tap --id Login --expect-timeout-ms 900").contains("expect"));
  // One `--poll-interval-ms` serves both levels: the value 7 is checked below in the tap and again
  // in its expectation.
  const Json typed = translated(
      "tap --id a --expect-type Cell --expect-index 1 --expect-max-depth 2 --expect-timeout-ms 9 --poll-interval-ms 7 "
      "--expect-include-hidden");
  EXPECT_EQ(typed["expect"]["selector"]["elementType"], "Cell");
  EXPECT_EQ(typed["expect"]["selector"]["index"], 1);
  EXPECT_EQ(typed["expect"]["maxDepth"], 2);
  EXPECT_EQ(typed["expect"]["timeoutMs"], 9);
  EXPECT_EQ(typed["expect"]["pollMs"], 7);
  EXPECT_EQ(typed["pollMs"], 7);
  EXPECT_EQ(typed["expect"]["includeHidden"], true);
  // With both spellings given, as here, the value of `--expect-element-type` is kept.
  EXPECT_EQ(translated("tap --expect-element-type A --expect-type B")["expect"]["selector"]["elementType"], "A");
}

// Key names end up as numeric codes in the step. `key` accepts a ready-made modifier number, while
// `key-combo` takes names whose bits are combined: command is 8 and shift is 1, so `command,shift`
// gives 9.
TEST(BatchLineToJsonStep, KeySteps) {
  EXPECT_EQ(translated("key a --modifiers 8"), (Json{{"action", "key"}, {"keyCode", 4}, {"modifiers", 8}}));
  EXPECT_EQ(translated("key-combo --key a --modifiers command,shift"), (Json{{"action", "key"}, {"keyCode", 4}, {"modifiers", 9}}));
  EXPECT_EQ(translated("key-combo --key a")["modifiers"], 0);
  EXPECT_EQ(translated("key-sequence --keys a,b,c"), (Json{{"action", "keySequence"}, {"keyCodes", {4, 5, 6}}, {"delayMs", 0}}));
  EXPECT_EQ(translated("key-sequence --keycodes=a,b,c"), translated("key-sequence --keys a,b,c"));
  // `--keycodes` takes precedence, so the `a` of `--keys` does not appear. A name and a number may
  // stand in one list: `enter` and `40` are the same key and give 40 twice.
  EXPECT_EQ(translated("key-sequence --keys a --keycodes enter,40 --delay-ms 3"),
            (Json{{"action", "keySequence"}, {"keyCodes", {40, 40}}, {"delayMs", 3}}));
}

// What follows the refusal of an unknown step name: every name the translation knows.
const std::string kServiceSteps = " Steps: app-switcher, assert, assert-not, assertNot, back, button, crown, dismiss-keyboard, gesture, home, key, key-combo, key-sequence, launch, open-url, rotate-left, rotate-right, scroll-until-visible, scrollUntilVisible, sleep, swipe, tap, toggle-appearance, touch, type, wait-for, wait-for-not, waitFor, waitForNot.";

// Each row fails at a different stage: splitting the line into words, looking up the step name, or
// reading its arguments. Step names are case-sensitive, so `Tap` is refused and only suggested.
// `key` takes the word right after it as the key, even when that is `--modifiers`. Modifiers are
// split at commas only, so `shift+cmd` is one unknown name. A list of blanks and commas counts as
// empty. An unreadable `--ms` is an error even if a usable number follows.
TEST(BatchLineToJsonStep, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Empty batch step."},
      {"   ", "Empty batch step."},
      {"type 'open", "Unterminated quote in batch step."},
      {"type open\\", "Dangling escape in batch step."},
      {"Tap --x 1 --y 1", "Unsupported service batch step `Tap`. Did you mean `tap`?" + kServiceSteps},
      {"tapp --x 1 --y 1", "Unsupported service batch step `tapp`. Did you mean `tap`?" + kServiceSteps},
      {"pinch", "Unsupported service batch step `pinch`." + kServiceSteps},
      {"rotate-gesture", "Unsupported service batch step `rotate-gesture`." + kServiceSteps},
      {"key", "Unsupported key ``."},
      {"key --modifiers 8 a", "Unsupported key `--modifiers`."},
      {"key-combo --modifiers shift", "Unsupported key ``."},
      {"key-combo --key a --modifiers shift+cmd", "Unsupported modifier `shift+cmd`."},
      {"key-sequence", "Key sequence must include at least one key."},
      {"key-sequence --keys ' , '", "Key sequence must include at least one key."},
      {"key-sequence --keys a,foo", "Unsupported key `foo`."},
      {"sleep", "sleep requires a duration, for example `sleep 500`, `sleep 500ms`, or `sleep 0.5s`."},
      {"sleep --ms abc 500", "sleep --ms must be numeric."},
  };
  for (const auto& [line, message] : cases) {
    auto step = batch_line_to_json_step(line);
    ASSERT_FALSE(step.ok()) << line;
    EXPECT_EQ(step.error().message(), message) << line;
  }
}

// The third line, a bare `sleep`, would be refused as well, so the message about `warp` shows that
// the first failure is the one reported. It is the same message that the line gives when
// translated alone. An empty list is a valid batch of no steps.
TEST(BatchLines, StopsAtTheFirstFailingLine) {
  auto steps = batch_lines_to_json_steps({"home", "sleep 5", "type hi"});
  ASSERT_TRUE(steps.ok());
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[1]["ms"], 5);
  auto failed = batch_lines_to_json_steps({"home", "warp", "sleep"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Unsupported service batch step `warp`. Did you mean `tap`?" + kServiceSteps);
  auto none = batch_lines_to_json_steps({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The steps are moved into the body, so nothing may read them after this. Members come out in
  // alphabetical order because the JSON library keeps object keys sorted; the expected text has to
  // follow that order and not the order of insertion.
  EXPECT_EQ(kelmora::json::dump(service_batch_body(std::move(*steps), true)),
            R"({"action":"batch","continueOnError":true,"steps":[{"action":"home"},{"action":"sleep","ms":5},)"
            R"({"action":"type","delayMs":12,"text":"hi"}]})");
}

TEST(KeyParsers, NamesCharactersNumbersAndModifiers) {
  // Only the key is returned, without shift: `A` gives the 4 of `a`, and `!` gives the 30 of the
  // key for 1. A digit is read as a number before it is read as a character, so "0" yields 0 and
  // not 39, the code of the 0 key. 65535 is the largest value that fits the 16-bit result.
  const std::pair<std::string, std::uint16_t> keys[] = {{"A", 4}, {"!", 30}, {" ", 44}, {"+7", 7}, {"65535", 65535},
                                                        {"Enter", 40}, {"ESC", 41}, {"delete", 42}, {"arrow-up", 82},
                                                        {"Home", 74}, {"end", 77}, {"0", 0}, {"\t", 43}};
  for (const auto& [text, usage] : keys) {
    auto key = parse_hid_key(text);
    ASSERT_TRUE(key.ok()) << text;
    EXPECT_EQ(*key, usage) << text;
  }
  // A single key is not trimmed, so " enter" is refused although " " alone is the space bar. 65536
  // is one past the range and is refused, not wrapped to 0. The message quotes the text exactly as
  // given.
  for (const char* text : {"\u00E9", "", " enter", "65536", "f13"}) {
    auto key = parse_hid_key(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.error().message(), fmt::format("Unsupported key `{}`.", text));
  }
  // In a list the items are trimmed, unlike a single key, and an empty item between two commas is
  // skipped without an error.
  EXPECT_EQ(*parse_key_list("a, b,,c"), (std::vector<std::uint16_t>{4, 5, 6}));
  EXPECT_EQ(*parse_key_list(" enter , tab "), (std::vector<std::uint16_t>{40, 43}));
  EXPECT_EQ(*parse_modifier_mask("Shift,CMD"), 0x09u);
  // Bits are combined with OR, not added, so naming shift twice gives 0x01 and not 0x02.
  EXPECT_EQ(*parse_modifier_mask("shift,shift"), 0x01u);
  // Modifiers can also be given by their key numbers; these two set the two lowest bits of the
  // mask.
  EXPECT_EQ(*parse_modifier_mask("225,224"), 0x03u);
  EXPECT_EQ(*parse_modifier_mask("alt,caps-lock"), 0x14u);
  EXPECT_EQ(*parse_modifier_mask(""), 0u);
  // Modifier names are trimmed and lower-cased before the lookup, and the message shows the name
  // in that form: " Fn " is reported as `fn`.
  EXPECT_EQ(parse_modifier_mask(" Fn ").error().message(), "Unsupported modifier `fn`.");
}

}  // namespace
}  // namespace kelmora::batch

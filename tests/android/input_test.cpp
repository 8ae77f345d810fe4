// Input on an emulator: points to pixels, touch phases, keys to text, key events and key
// combinations, text for the device's text command, buttons and dark mode, by the adb command
// lines they make.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "android/bridge_fixture.hpp"
#include "android/input.hpp"
#include "support/result_matchers.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RunningEmulator;

// The expected values follow from clamping to 0..1, scaling by size - 1 and rounding: 0.5 * 1079 =
// 539.5 gives 540, and 0.8 * 2399 = 1919.2 gives 1919. Scaling by size - 1 keeps 1 on the last
// pixel, 1079, instead of one past it. NaN and an empty size give 0, and a result too large for 32
// bits stops at the maximum.
TEST(AndroidInputEncoding, NormalizedPointsBecomeRoundedClampedPixels) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value, size;
    std::uint32_t pixel;
  } cases[] = {{0, 1080, 0},    {1, 1080, 1079},    {0.5, 1080, 540},  {-0.5, 1080, 0}, {7, 1080, 1079},
               {nan, 1080, 0},  {inf, 1080, 1079},  {-inf, 1080, 0},   {0.8, 2400, 1919}, {0.2, 2400, 480},
               {0.5, 2, 1},     {1, 0, 0},          {1, nan, 0},       {1, 1e12, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(normalized_to_pixel(c.value, c.size), c.pixel) << c.value << " of " << c.size;
}

TEST(AndroidInputEncoding, TouchPhasesAndKeys) {
  // Case and surrounding whitespace do not matter. 1 means the finger is down and 0 that it is
  // lifted, so an unknown phase has to be nullopt; 0 would turn a misspelled phase into a release.
  EXPECT_EQ(touch_buttons("began"), 1);
  EXPECT_EQ(touch_buttons("Moved"), 1);
  EXPECT_EQ(touch_buttons("DOWN"), 1);
  EXPECT_EQ(touch_buttons("  Ended \n"), 0);
  EXPECT_EQ(touch_buttons("cancelled"), 0);
  EXPECT_EQ(touch_buttons("up"), 0);
  EXPECT_EQ(touch_buttons("press"), std::nullopt);
  EXPECT_EQ(touch_buttons(""), std::nullopt);

  // Keys are USB HID usage numbers, where 4 is the A key. Shift and caps lock cancel each other
  // out on letters, while caps lock leaves digits alone.
  const std::uint32_t shift = kModifierShift, caps = kModifierCapsLock;
  EXPECT_EQ(typed_character(4, 0), 'a');
  EXPECT_EQ(typed_character(4, shift), 'A');
  EXPECT_EQ(typed_character(4, caps), 'A');
  EXPECT_EQ(typed_character(4, shift | caps), 'a');
  EXPECT_EQ(typed_character(29, 0), 'z');
  EXPECT_EQ(typed_character(30, shift), '!');
  EXPECT_EQ(typed_character(30, caps), '1');
  EXPECT_EQ(typed_character(34, shift), '%');
  EXPECT_EQ(typed_character(44, shift), ' ');
  EXPECT_EQ(typed_character(49, shift), '|');
  EXPECT_EQ(typed_character(52, 0), '\'');
  EXPECT_EQ(typed_character(56, shift), '?');
  // Control and command suppress the character even with shift held, which is what sends such keys
  // down the key combination path in `send_key` instead of typing a letter.
  EXPECT_EQ(typed_character(4, kModifierControl), std::nullopt);
  EXPECT_EQ(typed_character(4, shift | kModifierCommand), std::nullopt);
  // Enter (40) and tab (43) count as keys rather than text, so they reach the device as key
  // events.
  for (std::uint16_t not_text : {40, 41, 42, 43, 50, 57, 62, 79, 200}) EXPECT_EQ(typed_character(not_text, 0), std::nullopt);
  EXPECT_EQ(typed_character(4, 0x20), 'a') << "other bits are ignored";

  // Letters are shifted by 25 (4 to 29) and function keys by 73 (58 to 131). Digits need care: HID
  // puts 0 after 9 while Android puts it before 1, so 30 to 38 give 8 to 16 but 39 gives 7. Usages
  // such as 50, 70, 83 and 0 come back as the same number.
  const std::pair<std::uint16_t, std::uint16_t> codes[] = {
      {4, 29},  {6, 31},  {29, 54}, {30, 8},   {38, 16}, {39, 7},   {40, 66},  {41, 111}, {42, 67},  {43, 61},
      {44, 62}, {49, 73}, {50, 50}, {53, 68},  {56, 76}, {57, 115}, {58, 131}, {62, 135}, {69, 142}, {70, 70},
      {72, 72}, {73, 124}, {78, 93}, {79, 22}, {82, 19}, {83, 83},  {0, 0}};
  for (auto [usage, code] : codes) EXPECT_EQ(android_key_code(usage), code) << usage;

  // No command means that no modifier is held and a plain key event will do. Caps lock is a state
  // and not a held key, so by itself it does not make a combination either.
  EXPECT_EQ(key_combination_command(0, 66), std::nullopt);
  EXPECT_EQ(key_combination_command(caps, 66), std::nullopt);
  EXPECT_EQ(key_combination_command(shift, 66), "input keycombination 59 66");
  // Modifiers come in a fixed order, 113 57 59 117, with the key last. Five bits are set but only
  // four modifier codes appear.
  EXPECT_EQ(key_combination_command(0x1F, 29), "input keycombination 113 57 59 117 29");
}

// The device's text command reads "%s" as a space and nothing else: a typed "%" stays, and a
// "%" followed by "s" is split over two calls so that it is not read as a space.
TEST(AndroidInputEncoding, TextPiecesForTheDeviceTextCommand) {
  // In `%s%s` each typed `%` must be parted from the `s` after it, which gives `%`, `s%`, `s`. In
  // `%%s` only the second `%` is at risk, so the cut falls there. A `%s` that the encoder wrote
  // for a space is left whole: a space and then `s` is `%ss`.
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {""}},
      {"hello", {"hello"}},
      {"50% off", {"50%%soff"}},
      {"a b", {"a%sb"}},
      {"100%s", {"100%", "s"}},
      {"%s%s", {"%", "s%", "s"}},
      {"%%s", {"%%", "s"}},
      {" s", {"%ss"}},
      {"it's; a\nb & c", {"it's;%sa\nb%s&%sc"}},
      {"caf\xC3\xA9", {"caf\xC3\xA9"}},
  };
  // Empty text still yields one empty piece. Quotes, semicolons, newlines and UTF-8 bytes pass
  // through unchanged, since quoting for the shell is a separate step.
  for (const auto& c : cases) EXPECT_EQ(input_text_pieces(c.text), c.pieces) << c.text;
}

TEST(AndroidInput, SwipesKeysAndTextAsAdbCommands) {
  RunningEmulator emulator;
  // The single quotes are part of the argument: `adb shell` hands its line to a shell on the
  // device, which parses it a second time.
  emulator.adb({
      {"-s emulator-5554 shell input swipe 540 1919 540 480 300", {""}},
      {"-s emulator-5554 shell input text 'a'", {""}},
      {"-s emulator-5554 shell input text 'A'", {""}},
      {"-s emulator-5554 shell input text '!'", {""}},
      {"-s emulator-5554 shell input text '%'", {""}},
      {"-s emulator-5554 shell input text 's'", {""}},
      {"-s emulator-5554 shell input text '100%'", {""}},
      {"-s emulator-5554 shell input text ''\\'';%sx'", {""}},
      {"-s emulator-5554 shell input keyevent 66", {""}},
      {"-s emulator-5554 shell input keyevent 135", {""}},
      {"-s emulator-5554 shell input keycombination 59 66", {""}},
      {"-s emulator-5554 shell input keycombination 113 57 59 117 29", {""}},
      {"-s emulator-5554 shell input keycombination 113 31", {"", "Error: Unknown command: keycombination", 255}},
      {"-s emulator-5554 shell input keyevent 31", {""}},
  });
  const AndroidBridge bridge = emulator.bridge();
  EXPECT_THAT(bridge.send_swipe("android:Pixel", 0.5, 0.8, 0.5, 0.2, 300), IsOk());
  // A key that has a character goes out as text, already shifted or capitalized, so the three
  // calls from here need no modifier on the device.
  EXPECT_THAT(bridge.send_key("android:Pixel", 4, 0), IsOk());
  EXPECT_THAT(bridge.send_key("android:Pixel", 4, kModifierCapsLock), IsOk());
  EXPECT_THAT(bridge.send_key("android:Pixel", 30, kModifierShift), IsOk());
  // Enter has no character, so it falls through to a key event, and with shift held, on the next
  // line, to a key combination.
  EXPECT_THAT(bridge.send_key("android:Pixel", 40, 0), IsOk());
  EXPECT_THAT(bridge.send_key("android:Pixel", 40, kModifierShift), IsOk());
  EXPECT_THAT(bridge.send_key("android:Pixel", 4, 0x1F), IsOk());
  EXPECT_THAT(bridge.send_key("android:Pixel", 62, 0), IsOk());
  // Without key combinations on the image, control-c is the key alone.
  EXPECT_THAT(bridge.send_key("android:Pixel", 6, kModifierControl), IsOk());
  EXPECT_THAT(bridge.type_text_adb("android:Pixel", "100%s"), IsOk());
  // The quote in the text closes the quoted string, is added escaped, and opens it again, so the
  // semicolon stays text and does not end the device command.
  EXPECT_THAT(bridge.type_text_adb("android:Pixel", "'; x"), IsOk());
  EXPECT_THAT(bridge.send_key("android:Pixel", 34, kModifierShift), IsOk());
  // Twelve calls make fourteen commands: control-c needs a second attempt and `100%s` two pieces.
  // The `|` separators also show that a key combination travels as one argument, while text and
  // key events are split into words.
  EXPECT_THAT(emulator.commands(),
              ElementsAre("-s|emulator-5554|shell|input|swipe|540|1919|540|480|300", "-s|emulator-5554|shell|input|text|'a'",
                          "-s|emulator-5554|shell|input|text|'A'", "-s|emulator-5554|shell|input|text|'!'",
                          "-s|emulator-5554|shell|input|keyevent|66", "-s|emulator-5554|shell|input keycombination 59 66",
                          "-s|emulator-5554|shell|input keycombination 113 57 59 117 29",
                          "-s|emulator-5554|shell|input|keyevent|135", "-s|emulator-5554|shell|input keycombination 113 31",
                          "-s|emulator-5554|shell|input|keyevent|31", "-s|emulator-5554|shell|input|text|'100%'",
                          "-s|emulator-5554|shell|input|text|'s'", "-s|emulator-5554|shell|input|text|''\\'';%sx'",
                          "-s|emulator-5554|shell|input|text|'%'"));

  // The first failing piece ends the text.
  emulator.adb({{"-s emulator-5554 shell input text 'x%'", {"", "boom", 1}}});
  // `x%sy` is cut into `x%` and `sy`. After the failure `sy` must not be sent, or the device would
  // hold text with a gap; the last recorded command proves that it was not.
  EXPECT_THAT(bridge.type_text_adb("android:Pixel", "x%sy"), HasError(AppError::Kind::Native, "adb failed: boom"));
  EXPECT_THAT(emulator.commands().back(), "-s|emulator-5554|shell|input|text|'x%'");
}

TEST(AndroidInput, ButtonsAndDarkMode) {
  RunningEmulator emulator;
  emulator.adb({
      {"-s emulator-5554 shell input keyevent 3", {""}},
      {"-s emulator-5554 shell input keyevent 4", {""}},
      {"-s emulator-5554 shell input keyevent 26", {""}},
      {"-s emulator-5554 shell input keyevent 187", {""}},
  });
  const AndroidBridge bridge = emulator.bridge();
  // The button is checked before the emulator is looked up, so an unknown name is a bad request
  // even for a device that is not running. Names are case-sensitive here, unlike touch phases:
  // `home` is accepted below.
  EXPECT_THAT(bridge.press_button("android:Nobody", "Home", 0),
              HasError(AppError::Kind::BadRequest, "Unsupported Android hardware button `Home`."));
  EXPECT_THAT(emulator.commands(), IsEmpty());
  EXPECT_THAT(bridge.press_button("android:Pixel", "home", 0), IsOk());
  EXPECT_THAT(bridge.press_button("android:Pixel", "back", 0), IsOk());
  // A hold of exactly 500 ms still counts as a short press and sends a single 26.
  EXPECT_THAT(bridge.press_button("android:Pixel", "lock", 500), IsOk());
  EXPECT_THAT(bridge.press_home("android:Pixel"), IsOk());
  EXPECT_THAT(bridge.dismiss_keyboard("android:Pixel"), IsOk());
  EXPECT_THAT(bridge.open_app_switcher("android:Pixel"), IsOk());
  // Dismissing the keyboard sends the same key event as back, and `press_home` the same as the
  // home button.
  EXPECT_THAT(emulator.commands(),
              ElementsAre(::testing::EndsWith("keyevent|3"), ::testing::EndsWith("keyevent|4"),
                          ::testing::EndsWith("keyevent|26"), ::testing::EndsWith("keyevent|3"),
                          ::testing::EndsWith("keyevent|4"), ::testing::EndsWith("keyevent|187")));

  // Held over 500 ms: pressed again once the hold is over.
  const auto start = std::chrono::steady_clock::now();
  // The call blocks for the whole hold, which the elapsed time below confirms, so callers should
  // not expect it to return at once.
  EXPECT_THAT(bridge.press_button("android:Pixel", "side-button", 1000), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  auto commands = emulator.commands();
  // Guards the iterator arithmetic that follows: `end() - 2` is undefined on a shorter vector.
  ASSERT_GE(commands.size(), 2u);
  EXPECT_THAT(std::vector(commands.end() - 2, commands.end()),
              ElementsAre(::testing::EndsWith("keyevent|26"), ::testing::EndsWith("keyevent|26")));
  // Six commands from the short presses plus two from the long one; the rejected `Home` added
  // none.
  EXPECT_EQ(commands.size(), 8u);

  // Only an answer of yes, in either case, switches to `no`. Everything else, `auto` included,
  // switches to `yes`.
  struct Case {
    std::string answer;
    std::string set;
  } cases[] = {{"Night mode: yes\n", "no"}, {"Night mode: YES\n", "no"}, {"Night mode: no\n", "yes"}, {"Night mode: auto\n", "yes"}};
  for (const auto& c : cases) {
    // The table holds just the read and the one expected write, so setting the wrong mode would
    // fail as an unexpected command.
    emulator.adb({{"-s emulator-5554 shell cmd uimode night", {c.answer}},
                  {"-s emulator-5554 shell cmd uimode night " + c.set, {"Night mode: " + c.set + "\n"}}});
    EXPECT_THAT(bridge.toggle_appearance("android:Pixel"), IsOk()) << c.answer;
    EXPECT_EQ(emulator.commands().back(), "-s|emulator-5554|shell|cmd|uimode|night|" + c.set);
  }
  emulator.adb({{"-s emulator-5554 shell cmd uimode night", {"", "no service", 1}}});
  const std::size_t before = emulator.commands().size();
  EXPECT_THAT(bridge.toggle_appearance("android:Pixel"), HasError(AppError::Kind::Native, "adb failed: no service"));
  // One more command is the read itself. Without a known mode there is nothing to invert, so no
  // write may follow.
  EXPECT_EQ(emulator.commands().size(), before + 1) << "nothing is set after a failed read";
}

TEST(AndroidInput, TouchFailuresInOrder) {
  RunningEmulator emulator;
  emulator.adb({});
  AndroidBridge bridge = emulator.bridge();
  // The phase is invalid here as well, yet the missing emulator is reported, so the lookup comes
  // first.
  EXPECT_THAT(bridge.send_touch("android:Other", "press", 0, 0),
              HasError(AppError::Kind::Native, "Android emulator `Other` is not running."));
  EXPECT_THAT(bridge.send_touch("android:Pixel", "press", 0, 0),
              HasError(AppError::Kind::BadRequest, "`phase` must be `began`, `moved`, `ended`, `cancelled`, `down`, or `up`."));
  // The bridge already exists at this point; the new function still takes effect because the
  // bridge asks the fixture on each read.
  emulator.metrics = [](const std::string& serial) -> error::AppResult<AndroidDisplayMetrics> {
    return AppError::native("no display for " + serial);
  };
  // The same call gave the phase error a moment ago. Now the display error wins, so metrics are
  // read before the phase is checked.
  EXPECT_THAT(bridge.send_touch("android:Pixel", "press", 0, 0), HasError(AppError::Kind::Native, "no display for emulator-5554"));
  EXPECT_THAT(bridge.send_swipe("android:Pixel", 0, 0, 1, 1, 10), HasError(AppError::Kind::Native, "no display for emulator-5554"));


  // The console port is taken from the number in the serial, and `emulator-x` has none. A valid
  // phase is used so that the earlier checks pass and the port becomes the failing step.
  RunningEmulator odd("emulator-x");
  odd.adb({});
  EXPECT_THAT(odd.bridge().send_touch("android:Pixel", "began", 0.5, 0.5),
              HasError(AppError::Kind::Native, "Android emulator serial `emulator-x` does not expose a console port."));
}

}  // namespace
}  // namespace kelmora::android

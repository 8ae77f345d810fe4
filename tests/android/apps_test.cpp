// Installing, starting and removing apps, URLs, the clipboard, log lines and screenshots: the
// adb command lines they make and what they make of the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "android/apps.hpp"
#include "android/bridge_fixture.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOk;
using kelmora::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using testing::RunningEmulator;

// Success is judged by the exit status alone, whatever the tool prints.
TEST(AndroidApps, InstallsUninstallsAndLaunchesByExitStatus) {
  RunningEmulator emulator;
  // Each entry maps a command line, its words joined by spaces, to the output, error text and exit
  // status it answers with; the last two may be left out.
  emulator.adb({
      {"-s emulator-5554 install -r /tmp/my app.apk", {"Performing Streamed Install\nSuccess\n"}},
      // A failure report with status 0 is not looked at.
      {"-s emulator-5554 uninstall com.example", {"Failure [DELETE_FAILED_INTERNAL_ERROR]\n"}},
      {"-s emulator-5554 uninstall com.missing", {"", "adb: failed\n", 1}},
      {"-s emulator-5554 shell am start -n 'com.example/.MainActivity'", {"Starting: Intent\n"}},
      {"-s emulator-5554 shell am start -a android.intent.action.MAIN -c android.intent.category.LAUNCHER -p 'com.example'",
       {""}},
      {"-s emulator-5554 shell am start -a android.intent.action.MAIN -c android.intent.category.LAUNCHER -p '/Main'",
       {""}},
      {"-s emulator-5554 shell am start -a android.intent.action.MAIN -c android.intent.category.LAUNCHER -p 'com.example/'",
       {""}},
      {"-s emulator-5554 shell am start -a android.intent.action.VIEW -d 'https://x.test/?a=1&b=it'\\''s'", {""}},
  });
  const AndroidBridge bridge = emulator.bridge();
  EXPECT_THAT(bridge.install_app("android:Pixel", "/tmp/my app.apk"), IsOk());
  EXPECT_THAT(bridge.uninstall_app("android:Pixel", "com.example"), IsOk());
  EXPECT_THAT(bridge.uninstall_app("android:Pixel", "com.missing"), HasError(AppError::Kind::Native, "adb failed: adb: failed"));
  // Only a target with text on both sides of the slash is started as a component with -n. `/Main`
  // and `com.example/` lack one side, so they are passed whole as package names with -p.
  for (const char* target : {"com.example/.MainActivity", "com.example", "/Main", "com.example/"})
    EXPECT_THAT(bridge.launch_package("android:Pixel", target), IsOk()) << target;
  // The address goes through the device's shell, where & would end the command. It is put in
  // single quotes, and a quote inside it closes them, adds an escaped quote and opens them again.
  EXPECT_THAT(bridge.open_url("android:Pixel", "https://x.test/?a=1&b=it's"), IsOk());
  // Here the words are joined by bars, which shows where each argument ends. The install path with
  // its space is one unquoted argument, as it does not pass through a shell.
  EXPECT_THAT(emulator.commands(),
              ElementsAre("-s|emulator-5554|install|-r|/tmp/my app.apk", "-s|emulator-5554|uninstall|com.example",
                          "-s|emulator-5554|uninstall|com.missing",
                          "-s|emulator-5554|shell|am|start|-n|'com.example/.MainActivity'",
                          "-s|emulator-5554|shell|am|start|-a|android.intent.action.MAIN|-c|"
                          "android.intent.category.LAUNCHER|-p|'com.example'",
                          ::testing::EndsWith("|-p|'/Main'"), ::testing::EndsWith("|-p|'com.example/'"),
                          "-s|emulator-5554|shell|am|start|-a|android.intent.action.VIEW|-d|'https://x.test/?a=1&b=it'\\''s'"));

  // The path is judged before the id: no tool runs.
  const std::size_t before = emulator.sdk_.calls("adb").size();
  // The ending is compared with its case, so `.APK` is refused.
  EXPECT_THAT(bridge.install_app("android:Nobody", "app.APK"),
              HasError(AppError::Kind::BadRequest, "Android install expects an `.apk` path."));
  EXPECT_EQ(emulator.sdk_.calls("adb").size(), before);
  // An emulator that is not running fails before anything is sent.
  EXPECT_THAT(bridge.launch_package("android:Other", "com.example"),
              HasError(AppError::Kind::Native, "Android emulator `Other` is not running."));
  // An id without the prefix is a bad request, whereas a well-formed id of an emulator that is not
  // running is a native error.
  EXPECT_THAT(bridge.open_url("Pixel", "https://x.test/"), HasError(AppError::Kind::BadRequest, "Invalid Android emulator id `Pixel`."));
}

TEST(AndroidApps, ClipboardIsOneShellWordAndItsLineEndsAreDropped) {
  RunningEmulator emulator;
  emulator.adb({
      {"-s emulator-5554 shell cmd clipboard get", {"\nline one\r\nline two\n\n"}},
      {"-s emulator-5554 shell cmd clipboard set 'it'\\''s'", {""}},
  });
  const AndroidBridge bridge = emulator.bridge();
  // Only the line ends at the very end go; the leading one and the \r\n in the middle belong to
  // the text.
  EXPECT_THAT(bridge.pasteboard_text("android:Pixel"), IsOkAndHolds("\nline one\r\nline two"));
  EXPECT_THAT(bridge.set_pasteboard_text("android:Pixel", "it's"), IsOk());
  EXPECT_THAT(emulator.commands(), ElementsAre("-s|emulator-5554|shell|cmd clipboard get",
                                               "-s|emulator-5554|shell|cmd clipboard set 'it'\\''s'"));

  const std::string missing = "Android clipboard shell service is not implemented on this emulator image.";
  // These answers replace the earlier ones. They come with status 0, so the missing service has to
  // be recognised by its text, with or without the leading `cmd: `.
  emulator.adb({
      {"-s emulator-5554 shell cmd clipboard get", {"cmd: No shell command implementation.\n"}},
      {"-s emulator-5554 shell cmd clipboard set 'x'", {"No shell command implementation.\n"}},
  });
  EXPECT_THAT(bridge.pasteboard_text("android:Pixel"), HasError(AppError::Kind::Native, missing));
  EXPECT_THAT(bridge.set_pasteboard_text("android:Pixel", "x"), HasError(AppError::Kind::Native, missing));
}

TEST(AndroidApps, LogLinesBecomeEntriesWithTheirLevel) {
  RunningEmulator emulator;
  // The level comes from the letter in its own column: the first entry says W in its message but
  // is still an error. Lines without a level, such as the buffer heading and the blank line, count
  // as info.
  const std::string log =
      "--------- beginning of main\n"
      "01-02 03:04:05.678  100  101 E Tag     : says W here\r\n"
      "01-02 03:04:05.679  100  101 W Tag     : careful\n"
      "01-02 03:04:05.680  100  101 D Tag     : detail\n"
      "\n"
      "01-02 03:04:05.681  100  101 I Tag     : fine\n";
  emulator.adb({{"-s emulator-5554 logcat -d -v threadtime -t 1", {log}},
                {"-s emulator-5554 logcat -d -v threadtime -t 7", {"bad \xff\n"}}});
  const AndroidBridge bridge = emulator.bridge();
  // A limit of 0 is raised to 1, as the scripted command line shows.
  auto entries = bridge.logs("android:Pixel", 0);
  ASSERT_THAT(entries, IsOk());
  std::vector<std::string> levels;
  for (const auto& entry : *entries) levels.push_back(entry["level"]);
  EXPECT_THAT(levels, ElementsAre("info", "error", "warning", "debug", "info", "info"));
  // The carriage return at the end of the line is gone, while the time stays part of the message
  // and the timestamp field is left empty.
  EXPECT_EQ(kelmora::json::dump((*entries)[1]),
            R"({"category":"logcat","level":"error","message":"01-02 03:04:05.678  100  101 E Tag     : says W here",)"
            R"("pid":null,"process":"","subsystem":"android","timestamp":""})");
  // A blank line is kept as an entry of its own, not skipped.
  EXPECT_EQ((*entries)[4]["message"], "");
  // The byte ff cannot occur in UTF-8, and one such byte fails the whole call instead of being
  // replaced.
  EXPECT_THAT(bridge.logs("android:Pixel", 7),
              HasError(AppError::Kind::Native, ::testing::StartsWith("Command returned non-UTF8 output: ")));
}

TEST(AndroidApps, ScreenshotBytesPassUnchanged) {
  RunningEmulator emulator;
  // The length is given because the data holds a zero byte, at which a plain C string would end
  // after 8 of the 10 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  emulator.adb({{"-s emulator-5554 exec-out screencap -p", {png}}});
  // Unlike log output, these bytes are not checked for UTF-8 and no line ends are changed.
  EXPECT_THAT(emulator.bridge().screenshot_png("android:Pixel"), IsOkAndHolds(png));
  // An error text with status 0 is what the screenshot is.
  emulator.adb({{"-s emulator-5554 exec-out screencap -p", {"error: no display\n"}}});
  EXPECT_THAT(emulator.bridge().screenshot_png("android:Pixel"), IsOkAndHolds("error: no display\n"));
}

}  // namespace
}  // namespace kelmora::android

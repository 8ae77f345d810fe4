// The emulator driver against the simulated SDK and a running simulated emulator: what the
// device's commands received after the real /bin/sh parsed the lines the driver made, what the
// device did with them, touches reaching its console, its shared video, the hierarchy of its
// screen and a tap by element through the service's tap.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "android/bridge.hpp"
#include "android/display_metrics.hpp"
#include "android/input.hpp"
#include "android/ui_hierarchy.hpp"
#include "android_fixture.hpp"
#include "api/routes/accessibility_bindings.hpp"
#include "api/routes/accessibility_fakes.hpp"
#include "json/decoder.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/app_fixtures.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::testing {
namespace {

using android::AndroidBridge;
using android::AndroidDisplayMetrics;

// Each test begins with its own booted emulator, and the driver finds the simulated SDK through
// ANDROID_HOME.
class AndroidBridgeTest : public AndroidFixture {
 protected:
  void SetUp() override {
    AndroidFixture::SetUp();
    // Taken after the base's SetUp, so the new settings keep its HOME and platform root and add
    // only the SDK's place.
    env::Snapshot settings = *env::snapshot();
    settings["ANDROID_HOME"] = sdk().string();
    sdk_settings_ = std::make_unique<ScopedSettings>(std::move(settings));
    create_avd("Bridge_AVD");
    start_emulator("Bridge_AVD");
    // start_emulator returns once the emulator's record exists, which can be before the device has
    // booted and answers shell commands.
    wait_for_stage("Bridge_AVD", "booted");
  }
  void TearDown() override {
    AndroidFixture::TearDown();
    // The inner settings are undone first; the base's are still in force and end with the fixture,
    // so the two unwind in reverse order.
    sdk_settings_.reset();
  }

  //! A bridge whose display metrics are what `dumpsys display` shows (size and rotation).
  AndroidBridge bridge(std::chrono::milliseconds hierarchy_pause = android::kHierarchyRetryPause) {
    android::AndroidBridgeOptions options;
    options.hierarchy_retry_pause = hierarchy_pause;
    // Each bridge starts with empty caches, so it has to look up the running emulator and its port
    // itself.
    options.running_emulators = std::make_shared<android::TimedCache<android::RunningEmulatorMap>>();
    options.console_ports = std::make_shared<android::TimedCache<android::ConsolePortMap>>();
    options.display_metrics = [](const std::string& serial) -> error::AppResult<AndroidDisplayMetrics> {
      // Asks through a default bridge, so the callback needs nothing from the one being built and
      // reads the rotation anew on each call. The rotation test depends on that.
      auto shown = AndroidBridge().run_adb({"-s", serial, "shell", "dumpsys", "display"});
      if (!shown.ok()) return std::move(shown).error();
      std::smatch size, rotation;
      // For example, "real 1080 x 2400" and "mCurrentOrientation=3" give width 1080, height 2400
      // and rotation 3.
      static const std::regex real("real (\\d+) x (\\d+)"), orientation("mCurrentOrientation=(\\d)");
      if (!std::regex_search(*shown, size, real) || !std::regex_search(*shown, rotation, orientation))
        return error::AppError::native("no display in: " + *shown);
      AndroidDisplayMetrics metrics;
      metrics.width = std::stod(size[1]);
      metrics.height = std::stod(size[2]);
      metrics.rotation = static_cast<std::uint16_t>(std::stoi(rotation[1]));
      return metrics;
    };
    return AndroidBridge(std::move(options));
  }

  //! The argument lists the device command `tool` received from the call log's line `from` on.
  std::vector<std::vector<std::string>> received(const std::string& tool, std::size_t from) const {
    std::vector<std::vector<std::string>> out;
    const auto all = calls();
    // The index counts the lines of every tool, not just this one, so a mark has to come from
    // calls().size() taken before the action.
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("tool", "") == tool) out.push_back(all[i]["argv"].get<std::vector<std::string>>());
    return out;
  }
  std::vector<nlohmann::json> events_of(const std::string& type, std::size_t from) const {
    std::vector<nlohmann::json> out;
    const auto all = events("Bridge_AVD");
    // As with received, the mark is a position among events of all types.
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("type", "") == type) out.push_back(all[i]);
    return out;
  }

  // Names the AVD, not the serial, so each call has to find which running emulator carries that
  // name.
  const std::string id = "android:Bridge_AVD";
  std::unique_ptr<ScopedSettings> sdk_settings_;
};

// Each text reaches the device's text command as whole arguments, and the device types exactly
// the text: quotes, semicolons, line breaks, "&", "%" and a literal "%s" included.
TEST_F(AndroidBridgeTest, TypedTextAndClipboardSurviveTheDeviceShell) {
  const AndroidBridge driver = bridge();
  // The device's text command reads "%s" as a space, so the driver sends spaces in that form. "50%
  // off" becomes "50%%soff", where the first "%" stays a plain character and the "%s" after it is
  // the space.
  struct Case {
    std::string text;
    // One inner list for each command run. A literal "%s" can't be sent in one piece, because the
    // device would type a space, so "100%s done" is split between "%" and "s" and takes two
    // commands.
    std::vector<std::vector<std::string>> inputs;
  } cases[] = {
      {"it's", {{"text", "it's"}}},
      {"a;getprop ro.product.model", {{"text", "a;getprop%sro.product.model"}}},
      {"line\ninput keyevent 4", {{"text", "line\ninput%skeyevent%s4"}}},
      {"x & y", {{"text", "x%s&%sy"}}},
      {"50% off", {{"text", "50%%soff"}}},
      {"100%s done", {{"text", "100%"}, {"text", "s%sdone"}}},
      {"$(reboot) `id`", {{"text", "$(reboot)%s`id`"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t from_call = calls().size(), from_event = events("Bridge_AVD").size();
    ASSERT_TRUE(driver.type_text_adb(id, c.text).ok());
    EXPECT_EQ(received("input", from_call), c.inputs);
    // Nothing but the text command ran (and the name query that finds the emulator).
    for (const auto& args : received("getprop", from_call))
      EXPECT_EQ(args, std::vector<std::string>{"ro.boot.qemu.avd_name"});
    const auto all = calls();
    for (std::size_t i = from_call; i < all.size(); ++i)
      EXPECT_THAT(all[i].value("tool", ""), ::testing::AnyOf("adb", "input", "getprop"));
    // Joined over all events, because the split text arrives as two of them.
    std::string typed;
    for (const auto& event : events_of("text", from_event)) typed += event["text"].get<std::string>();
    EXPECT_EQ(typed, c.text);
  }

  // The clipboard takes text as it is: spaces aren't turned into "%s", and a literal "%s" needs no
  // split. Only the shell quoting matters, for the tab, the line break and the trailing spaces
  // too.
  for (const std::string text : {"it's", "a;b", "two\nlines", "x & y", "100% %s", "\ttabbed  "}) {
    SCOPED_TRACE(text);
    const std::size_t from = calls().size();
    ASSERT_TRUE(driver.set_pasteboard_text(id, text).ok());
    EXPECT_EQ(received("cmd", from), (std::vector<std::vector<std::string>>{{"clipboard", "set", text}}));
    // Reading back must neither trim the text nor add a line break, which the trailing spaces of
    // the last case would reveal.
    auto got = driver.pasteboard_text(id);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, text);
  }
}

TEST_F(AndroidBridgeTest, AppsUrlsLogsAndScreenshots) {
  const AndroidBridge driver = bridge();
  const auto apk = dir_.path() / "hello.apk";
  // The simulated device reads the package, label and launch activity from a JSON manifest inside
  // the archive.
  write_zip(apk, {{"AndroidManifest.json",
                   kelmora::json::dump(nlohmann::json{{"package", "com.example.hello"}, {"label", "Hello"}, {"activity", ".Main"}}), ""}});
  ASSERT_TRUE(driver.install_app(id, apk.string()).ok());
  // With -3 only third-party packages are listed, so the system's own don't appear and the output
  // can be compared whole.
  auto listed = adb_on("Bridge_AVD", {"shell", "cmd", "package", "list", "packages", "-3"});
  EXPECT_EQ(listed.stdout_text, "package:com.example.hello\n");

  std::size_t from = calls().size();
  // A bare package name starts whatever its launcher entry is, through an intent limited to that
  // package; a name with a slash is taken as the exact component.
  ASSERT_TRUE(driver.launch_package(id, "com.example.hello").ok());
  ASSERT_TRUE(driver.launch_package(id, "com.example.hello/.Main").ok());
  EXPECT_EQ(received("am", from),
            (std::vector<std::vector<std::string>>{
                {"start", "-a", "android.intent.action.MAIN", "-c", "android.intent.category.LAUNCHER", "-p", "com.example.hello"},
                {"start", "-n", "com.example.hello/.Main"}}));
  // The package is not installed, and the reason the device printed has to reach the caller in the
  // message.
  auto missing = driver.launch_package(id, "com.example.absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("unable to resolve Intent"), std::string::npos) << missing.error().message();

  // One argument of "-d", "&" and "'" included.
  const std::string url = "https://example.test/search?q=it's&lang=en";
  from = calls().size();
  const std::size_t from_event = events("Bridge_AVD").size();
  ASSERT_TRUE(driver.open_url(id, url).ok());
  EXPECT_EQ(received("am", from), (std::vector<std::vector<std::string>>{
                                      {"start", "-a", "android.intent.action.VIEW", "-d", url}}));
  // The call log shows what the shell passed on; this event shows that the device opened the same
  // address, once.
  auto opened = events_of("openUrl", from_event);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["url"], url);

  ASSERT_TRUE(driver.uninstall_app(id, "com.example.hello").ok());
  EXPECT_EQ(adb_on("Bridge_AVD", {"shell", "cmd", "package", "list", "packages", "-3"}).stdout_text, "");
  // A second removal has nothing to remove, and the package manager's failure code has to come
  // through as an error.
  auto again = driver.uninstall_app(id, "com.example.hello");
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("DELETE_FAILED_INTERNAL_ERROR"), std::string::npos) << again.error().message();
  // No hello.zip was ever written, so the refusal rests on the ending of the name, not on the
  // file's content.
  EXPECT_EQ(driver.install_app(id, (dir_.path() / "hello.zip").string()).error().message(),
            "Android install expects an `.apk` path.");

  auto entries = driver.logs(id, 3);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // Both reads take the newest three lines, so they agree only while nothing is logged in between.
  // Keep device actions out of this stretch.
  auto direct = adb_on("Bridge_AVD", {"logcat", "-d", "-v", "threadtime", "-t", "3"}).stdout_text;
  std::vector<std::string> lines;
  std::istringstream in(direct);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(entries->size(), 3u);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*entries)[i]["message"], lines[i]);
    EXPECT_EQ((*entries)[i]["subsystem"], "android");
    // In threadtime lines the date and time fill 18 columns, followed by the pid and the tid, each
    // five wide after a space, and one more space: 18 + 6 + 6 + 1 = 31 is the level letter.
    const char level = lines[i].at(31);
    EXPECT_EQ((*entries)[i]["level"], level == 'E' ? "error" : level == 'W' ? "warning" : level == 'D' ? "debug" : "info")
        << lines[i];
  }
  // A limit of 0 is raised to one entry.
  auto one = driver.logs(id, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);

  auto png = driver.screenshot_png(id);
  ASSERT_TRUE(png.ok()) << png.error().message();
  // A PNG starts with 8 bytes of signature, then 4 of chunk length and 4 of chunk type, which puts
  // IHDR at offset 12. The width and height end at byte 24.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png->substr(12, 4), "IHDR");
}

TEST_F(AndroidBridgeTest, TouchesReachTheConsoleInDisplayPixels) {
  const AndroidBridge driver = bridge();
  const std::size_t from = events("Bridge_AVD").size();
  ASSERT_TRUE(driver.send_touch(id, "began", 0.5, 0.5).ok());
  // Coordinates outside 0 to 1 are clamped, so -3 lands on row 0.
  ASSERT_TRUE(driver.send_touch(id, "moved", 1.0, -3).ok());
  // The phase is accepted in any case and with spaces around it.
  ASSERT_TRUE(driver.send_touch(id, " Ended ", 1.0, 1.0).ok());
  auto mice = events_of("mouse", from);
  ASSERT_EQ(mice.size(), 3u);
  // The expected pixels are the fraction times (size - 1), rounded: 0.5 * 1079 = 539.5 gives 540
  // and 0.5 * 2399 = 1199.5 gives 1200. That way 1.0 is the last pixel, 1079 or 2399, and not one
  // past the edge.
  const std::pair<int, int> pixels[] = {{540, 1200}, {1079, 0}, {1079, 2399}};
  // The button stays down for the press and the move and is up in the release.
  const int buttons[] = {1, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mice[i]["x"], pixels[i].first);
    EXPECT_EQ(mice[i]["y"], pixels[i].second);
    EXPECT_EQ(mice[i]["buttons"], buttons[i]);
  }
  EXPECT_EQ(events_of("touch", from).size(), 3u) << "applied to the scene";
}

// The views of the screen in front in display pixels; failed dumps are tried again (ten
// attempts) and a status line before the XML is passed over.
TEST_F(AndroidBridgeTest, HierarchyOfTheScreenInFront) {
  // The short pause keeps the run of ten failed attempts below from slowing the test.
  const AndroidBridge driver = bridge(std::chrono::milliseconds(1));
  auto tree = driver.accessibility_tree(id, std::nullopt);
  ASSERT_THAT(tree, IsOk());
  EXPECT_EQ((*tree)["source"], "android-uiautomator");
  ASSERT_EQ((*tree)["roots"].size(), 1u);
  const nlohmann::json root = (*tree)["roots"][0];
  EXPECT_EQ(root["androidPackage"], "com.android.launcher3");
  EXPECT_EQ(root["frame"], android::frame_value(0, 0, 1080, 2400));
  ASSERT_FALSE(root["children"].empty());
  for (const auto& icon : root["children"]) {
    EXPECT_EQ(icon["role"], "button");
    EXPECT_NE(icon["AXLabel"], "");
    // Frames are in display pixels, so each icon must have an area and lie wholly within 1080 by
    // 2400.
    const auto& f = icon["frame"];
    EXPECT_TRUE(f["width"] > 0 && f["height"] > 0 && f["x"] >= 0 && f["y"] >= 0 &&
                f["x"].get<double>() + f["width"].get<double>() <= 1080 &&
                f["y"].get<double>() + f["height"].get<double>() <= 2400)
        << icon;
  }

  const std::string null_root = "ERROR: null root node returned by UiTestAutomationBridge.\n";
  // The first rule fails two dumps and then lets the real command through; the second alters one
  // read of the dumped file. The spelling "hierchary" is what uiautomator really prints.
  write_rules({{{"tool", "uiautomator"}, {"times", 2}, {"status", 1}, {"stderr", null_root}},
               {{"tool", "cat"}, {"argsContain", "kelmora_ui.xml"}, {"times", 1},
                {"stdout", "UI hierchary dumped to: /sdcard/kelmora_ui.xml\n"}}});
  std::size_t from = calls().size();
  // A depth of 0 asks for the root alone. Its children are then an empty array, not a missing key.
  auto retried = driver.accessibility_tree(id, 0);
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ((*retried)["roots"][0]["AXLabel"], root["AXLabel"]);
  EXPECT_EQ((*retried)["roots"][0]["children"], nlohmann::json::array());
  // Two failures and the dump that worked: the status line in front of the XML costs no further
  // dump.
  EXPECT_EQ(received("uiautomator", from).size(), 3u);

  // Writing the rules again replaces the earlier ones. Without "times" this one applies to every
  // dump, so the attempts run out and the tool's own error is returned.
  write_rules({{{"tool", "uiautomator"}, {"status", 1}, {"stderr", null_root}}});
  from = calls().size();
  EXPECT_THAT(driver.accessibility_tree(id, std::nullopt),
              HasError(error::AppError::Kind::Native, ::testing::HasSubstr("null root node returned by UiTestAutomationBridge.")));
  EXPECT_EQ(received("uiautomator", from).size(), 10u);
}

// A tap on an element found by its label: one press and one release at its centre, in display
// pixels, through the emulator's console.
TEST_F(AndroidBridgeTest, TapByElementPressesAndReleasesAtItsCentre) {
  auto tree = bridge().accessibility_tree(id, std::nullopt);
  ASSERT_THAT(tree, IsOk());
  // Throws if the launcher shows fewer than two icons.
  const nlohmann::json target = (*tree)["roots"][0]["children"].at(1);
  const auto& f = target["frame"];
  const double cx = f["x"].get<double>() + f["width"].get<double>() / 2;
  const double cy = f["y"].get<double>() + f["height"].get<double>() / 2;

  auto state = api::routes::AppState::create(config::Config{});
  // Goes through the decoder that reads JSON payloads, so the field names are tested along with
  // the tap.
  auto payload = kelmora::json::read<api::routes::TapElementPayload>(
      kelmora::json::dump(nlohmann::json{{"selector", {{"label", target["AXLabel"]}}}, {"durationMs", 30}}));
  ASSERT_TRUE(payload.ok());
  // Marked after the tree was read, so that only the tap's events are counted.
  const std::size_t from = events("Bridge_AVD").size();
  api::routes::testing::Answer<error::AppResult<std::optional<nlohmann::json>>> tapped;
  api::routes::perform_tap_payload(state, id, *payload, tapped.callback());
  ASSERT_THAT(tapped.get(), IsOk());
  // Success carries no value for this tap.
  EXPECT_FALSE(tapped.get()->has_value());
  state.blocking_pool->shutdown();

  auto mice = events_of("mouse", from);
  ASSERT_EQ(mice.size(), 2u);
  // Normalises the centre and converts it back with the driver's own function, so the expectation
  // rounds as the driver does. A centre at 540 of 1080 is 0.5, which gives 540 again.
  const auto pixel = [](double at, double size) { return android::normalized_to_pixel(at / size, size); };
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mice[i]["x"], pixel(cx, 1080)) << mice[i];
    EXPECT_EQ(mice[i]["y"], pixel(cy, 2400)) << mice[i];
    // The press comes first and the release second, both at the same pixel, so the tap can't turn
    // into a drag.
    EXPECT_EQ(mice[i]["buttons"], i == 0 ? 1 : 0);
  }
}

TEST_F(AndroidBridgeTest, KeysSwipesButtonsAppearanceAndRotation) {
  const AndroidBridge driver = bridge();
  std::size_t from = calls().size();
  // Rows are rounded over 0 to 2399: 0.8 * 2399 = 1919.2 gives 1919 and 0.2 * 2399 = 479.8 gives
  // 480.
  ASSERT_TRUE(driver.send_swipe(id, 0.5, 0.8, 0.5, 0.2, 300).ok());
  // The driver takes USB HID usages and sends Android key codes: 40 is Return, which becomes 66.
  ASSERT_TRUE(driver.send_key(id, 40, 0).ok());
  // With Control held, C goes out as a combination of left Control (113) and C (31), since a
  // single key event would lose the modifier.
  ASSERT_TRUE(driver.send_key(id, 6, android::kModifierControl).ok());
  // A shifted letter is sent as the text it produces, not as a key combination.
  ASSERT_TRUE(driver.send_key(id, 4, android::kModifierShift).ok());
  ASSERT_TRUE(driver.press_button(id, "back", 0).ok());
  ASSERT_TRUE(driver.open_app_switcher(id).ok());
  EXPECT_EQ(received("input", from), (std::vector<std::vector<std::string>>{{"swipe", "540", "1919", "540", "480", "300"},
                                                                            {"keyevent", "66"},
                                                                            {"keycombination", "113", "31"},
                                                                            {"text", "A"},
                                                                            {"keyevent", "4"},
                                                                            {"keyevent", "187"}}));

  // Asks the device itself and compares with its first answer, so the test doesn't depend on which
  // mode it starts in.
  auto night = [&] { return adb_on("Bridge_AVD", {"shell", "cmd", "uimode", "night"}).stdout_text; };
  const std::string before = night();
  ASSERT_TRUE(driver.toggle_appearance(id).ok());
  EXPECT_NE(night(), before);
  ASSERT_TRUE(driver.toggle_appearance(id).ok());
  EXPECT_EQ(night(), before);

  from = calls().size();
  // Turns wrap modulo 4: one turn back from 0 is 3.
  ASSERT_TRUE(driver.rotate_by_quarter_turns(id, -1).ok());
  // Only the last cmd call counts, as the driver may have run others before it.
  EXPECT_EQ(received("cmd", from).back(),
            (std::vector<std::string>{"window", "user-rotation", "-d", "0", "lock", "3"}));
  auto shown = adb_on("Bridge_AVD", {"shell", "dumpsys", "display"}).stdout_text;
  EXPECT_NE(shown.find("mCurrentOrientation=3"), std::string::npos);
  // The turn is added to the rotation the display now reports, so 3 + 1 wraps to 0. This works
  // only if the turn before really took effect, which the lines above check.
  ASSERT_TRUE(driver.rotate_by_quarter_turns(id, 1).ok());
  EXPECT_EQ(received("cmd", from).back(),
            (std::vector<std::string>{"window", "user-rotation", "-d", "0", "lock", "0"}));

  auto profile = driver.chrome_profile(id);
  ASSERT_TRUE(profile.ok());
  // The two turns have cancelled out, so the profile is the upright one.
  EXPECT_EQ((*profile)["screenWidth"], 1080.0);
  EXPECT_EQ((*profile)["totalHeight"], 2400.0);
}

// The shared video found by the emulator's serial: the display at its size, and a touch showing
// in a later frame.
TEST_F(AndroidBridgeTest, ReadsTheSharedVideoOfTheRunningEmulator) {
  const AndroidBridge driver = bridge();

  // The emulator runs on a console port of this test, not the one planned for the AVD.
  auto stream = driver.shared_video_frame_stream(id);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  // The region is named after the console port: an emulator on port 21284 has "videmulator21284".
  EXPECT_EQ(stream->name(), "videmulator" + std::to_string(port("Bridge_AVD")));

  // Without downscaling the frame keeps the display's size, and the longest edge of 0 sets no
  // limit.
  const android::AndroidSharedVideoFrameRequest request{.downscale = false, .longest_edge = 0};
  std::optional<android::AndroidSharedVideoFrame> first;
  ASSERT_TRUE(eventually([&] {
    auto frame = stream->next_frame(request);
    EXPECT_TRUE(frame.ok()) << frame.error().message();
    // A call can succeed without a frame, so it is repeated until one comes. The first frame is
    // kept, because later pixels are compared with it.
    if (frame.ok() && frame->has_value()) first = std::move(**frame);
    return first.has_value();
  }));
  EXPECT_EQ(first->width, 1080u);
  EXPECT_EQ(first->height, 2400u);
  EXPECT_GT(first->frame_word, 0u) << "the writer's time stamp";
  // A mapping that was opened but never drawn into would be all zeros.
  EXPECT_TRUE(std::any_of(first->pixels.begin(), first->pixels.end(), [](std::uint8_t b) { return b != 0; }));

  // A touch held in the middle draws a mark there in a new frame.
  const std::size_t centre = (1200u * 1080u + 540u) * 4u;
  // The last argument is the button state. It stays 1, so the touch is still held while frames are
  // read.
  auto touched = driver.run_adb({"-s", serial("Bridge_AVD"), "emu", "event", "mouse", "540", "1200", "0", "1"});
  ASSERT_TRUE(touched.ok()) << touched.error().message();
  EXPECT_TRUE(eventually([&] {
    auto frame = stream->next_frame(request);
    EXPECT_TRUE(frame.ok()) << frame.error().message();
    // Compares a single pixel of four bytes, at (1200 * 1080 + 540) * 4 = 5186160. Frames without
    // the mark yet are skipped until eventually gives up.
    return frame.ok() && frame->has_value() &&
           std::memcmp((*frame)->pixels.data() + centre, first->pixels.data() + centre, 4) != 0;
  })) << "the touch never showed in a delivered frame";

  // Downscaled to a stream size, from the same mapping (the touch moved, so the picture did).
  auto again = driver.run_adb({"-s", serial("Bridge_AVD"), "emu", "event", "mouse", "200", "400", "0", "1"});
  ASSERT_TRUE(again.ok()) << again.error().message();
  std::optional<android::AndroidSharedVideoFrame> scaled;
  ASSERT_TRUE(eventually([&] {
    auto frame = stream->next_frame({.downscale = true, .longest_edge = 1280});
    if (frame.ok() && frame->has_value()) scaled = std::move(**frame);
    return scaled.has_value();
  }));
  // The longer edge shrinks from 2400 to 1280 and the other by the same ratio: 1080 * 1280 / 2400
  // = 576.
  EXPECT_EQ(scaled->width, 576u);
  EXPECT_EQ(scaled->height, 1280u);
}

}  // namespace
}  // namespace kelmora::testing

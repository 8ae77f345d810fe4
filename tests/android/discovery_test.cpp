// Emulator ids, the readings of `emulator -list-avds`, `adb devices` and the AVD name queries,
// the running-emulator and console-port caches, serial resolution, AVD directories and device
// records; the tools are scripts in a temporary SDK root.
#include "android/bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "android/devices.hpp"
#include "android/fake_sdk.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "text/json.hpp"

namespace kelmora::android {
namespace {

namespace fs = std::filesystem;
using error::AppError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelmora::testing::HasError;
using kelmora::testing::IsOkAndHolds;
using testing::Answer;
using testing::FakeSdk;

TEST(AndroidIds, AvdNameIsTheRestExactlyOrTheIdIsRefused) {
  EXPECT_THAT(avd_from_id("android:Test_AVD_34"), IsOkAndHolds("Test_AVD_34"));
  // Blanks around a name are part of it and are kept; only a name of nothing but blanks is
  // refused.
  EXPECT_THAT(avd_from_id("android: x "), IsOkAndHolds(" x "));
  EXPECT_THAT(avd_from_id("android:caf\xC3\xA9"), IsOkAndHolds("caf\xC3\xA9"));
  // Covers blank names, including one made of a Unicode em space, a prefix in the wrong case or
  // absent, slashes that could lead out of the AVD directory, control characters and invalid
  // UTF-8. The explicit length of 18 keeps the NUL after the 17 visible characters, which a plain
  // literal would cut off.
  const std::string refused[] = {"android:",        "android:   ",       "android:\xE2\x80\x83", "Android:Test_AVD_34",
                                 "android:../x",    "android:a/b",       "Pixel",                std::string("android:Pixel.ini\0", 18),
                                 "android:a\nb",    "android:\tPixel",   "android:a\x7f",        "android:a\xC2\x85",
                                 "android:a\xff"};
  for (const auto& id : refused) {
    auto name = avd_from_id(id);
    ASSERT_FALSE(name.ok()) << id;
    EXPECT_EQ(name.error().kind(), AppError::Kind::BadRequest);
    EXPECT_TRUE(name.error().message().starts_with("Invalid Android emulator id `")) << name.error().message();
  }
  EXPECT_THAT(avd_from_id("android:a/b"), HasError("Invalid Android emulator id `android:a/b`."));
  // The refused id is quoted in the message, so its invalid byte has to become U+FFFD for the
  // message to be valid UTF-8.
  EXPECT_THAT(avd_from_id("android:a\xff"), HasError("Invalid Android emulator id `android:a\xEF\xBF\xBD`."));
}

TEST(AndroidAvdList, TrimmedNonBlankLinesInOrder) {
  EXPECT_THAT(parse_avd_list("\n  a \n\nb\r\n"), ElementsAre("a", "b"));
  EXPECT_THAT(parse_avd_list("Pixel_7\nTest_AVD_34"), ElementsAre("Pixel_7", "Test_AVD_34"));
  EXPECT_THAT(parse_avd_list(" \r\n\n"), IsEmpty());
}

TEST(AndroidOnlineSerials, OnlyEmulatorsInDeviceState) {
  // The fields are split at any run of blanks, so the tab form and the long form with spaces both
  // parse. Daemon messages, other states, a line without a state and devices whose serial does not
  // begin with `emulator-` are left out.
  const std::string output =
      "* daemon not running; starting now at tcp:5037\n"
      "* daemon started successfully\n"
      "List of devices attached\n"
      "emulator-5554\tdevice\n"
      "emulator-5556\toffline\n"
      "emulator-5558\tunauthorized\n"
      "127.0.0.1:5585\tdevice\n"
      "R58M12ABCDE\tdevice\n"
      "emulator-\tdevice\n"  // nine bytes: still an emulator serial, one without a port
      "emulator-5560   device product:sdk_gphone64 model:sdk device:emu64a transport_id:3\r\n"
      "emulator-5562\n"
      "\n";
  EXPECT_THAT(parse_online_emulator_serials(output), ElementsAre("emulator-5554", "emulator-", "emulator-5560"));
}

TEST(AndroidNameQueries, GetpropAndConsoleReplies) {
  EXPECT_EQ(avd_name_from_getprop(" Test_AVD_34\r\n"), "Test_AVD_34");
  EXPECT_EQ(avd_name_from_getprop("\r\n"), std::nullopt);
  // The console ends its reply with an OK line, so the name is the first line that is neither
  // blank nor OK after trimming.
  EXPECT_EQ(avd_name_from_console_reply("Test_AVD_34\r\nOK\r\n"), "Test_AVD_34");
  EXPECT_EQ(avd_name_from_console_reply("\r\n OK \r\n  Pixel \r\n"), "Pixel");
  // A lone OK means that the console gave no name; it must not be taken for an AVD called OK.
  EXPECT_EQ(avd_name_from_console_reply("OK"), std::nullopt);
  EXPECT_EQ(avd_name_from_console_reply(""), std::nullopt);
}

TEST(AndroidConsolePorts, FromIndexAndFromSerial) {
  // The port is 5554 plus twice the index. Index 29990 gives 65534, the last even port that fits
  // in 16 bits, and 29991 would give 65536.
  EXPECT_THAT(console_port_for_avd_index(0), IsOkAndHolds(5554));
  EXPECT_THAT(console_port_for_avd_index(1), IsOkAndHolds(5556));
  EXPECT_THAT(console_port_for_avd_index(29990), IsOkAndHolds(65534));
  // Besides the first index that is too big, these catch silent wrapping: 40000 gives 85554, which
  // cut to 16 bits would be 20018, and the largest size_t would wrap round to 5552.
  for (std::size_t index : {std::size_t{29991}, std::size_t{40000}, std::numeric_limits<std::size_t>::max()})
    EXPECT_THAT(console_port_for_avd_index(index),
                HasError(AppError::Kind::Native, "Android emulator console port overflowed while deriving ports."));
  EXPECT_EQ(console_port_from_serial("emulator-5554"), 5554);
  // A leading plus sign is accepted by the number parser, while a minus sign, trailing characters
  // and values above 65535 are not.
  EXPECT_EQ(console_port_from_serial("emulator-+5556"), 5556);
  EXPECT_EQ(console_port_from_serial("emulator-65535"), 65535);
  for (const char* serial : {"emulator-", "emulator-70000", "emulator-55a4", "emulator--5554", "127.0.0.1:5555",
                             "emulator-5554 ", "Emulator-5554"})
    EXPECT_EQ(console_port_from_serial(serial), std::nullopt) << serial;
}

TEST(AndroidAvdDirectory, TheAvdHomeSettingsInOrder) {
  // From strongest to weakest: ANDROID_AVD_HOME, ANDROID_USER_HOME, ANDROID_EMULATOR_HOME,
  // ANDROID_SDK_HOME, HOME. The first is the directory itself, the next two get `avd` added and
  // the last two `.android/avd`. An empty value counts as not set, as in the second case.
  struct Case {
    env::Snapshot settings;
    fs::path home;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.android/avd"},
      {{{"HOME", "/h"}, {"ANDROID_AVD_HOME", ""}, {"ANDROID_SDK_HOME", "/s"}}, "/s/.android/avd"},
      {{{"HOME", "/h"}, {"ANDROID_EMULATOR_HOME", "/e"}, {"ANDROID_SDK_HOME", "/s"}}, "/e/avd"},
      {{{"HOME", "/h"}, {"ANDROID_USER_HOME", "/u"}, {"ANDROID_EMULATOR_HOME", "/e"}}, "/u/avd"},
      {{{"HOME", "/h"}, {"ANDROID_AVD_HOME", "/a"}, {"ANDROID_USER_HOME", "/u"}}, "/a"},
  };
  for (const auto& c : cases) {
    // Lasts for one turn of the loop, so the settings of one case do not reach the next.
    kelmora::testing::ScopedSettings settings(c.settings);
    EXPECT_EQ(avd_home(), c.home) << c.home;
    EXPECT_EQ(avd_dir("Pixel"), c.home / "Pixel.avd");
  }
}

TEST(AndroidAvdDirectory, TheDefinitionFileSaysWhereTheDataIs) {
  FakeSdk sdk;
  const auto home = sdk.home() / ".android/avd";
  // `path` wins over `path.rel`, and the blanks around the key and the value are trimmed.
  sdk.dir().write("home/.android/avd/Moved.ini", "avd.ini.encoding=UTF-8\npath = /data/avds/Moved.avd \npath.rel=avd/Moved.avd\n");
  // An empty `path` counts as missing. `path.rel` is then taken from the parent of the AVD home,
  // so "avd/Elsewhere.avd" ends up under `.android`.
  sdk.dir().write("home/.android/avd/Relative.ini", "path=\npath.rel=avd/Elsewhere.avd\ntarget=android-34\n");
  sdk.dir().write("home/.android/avd/Plain.ini", "target=android-34\n");
  EXPECT_EQ(avd_dir("Moved"), fs::path("/data/avds/Moved.avd"));
  EXPECT_EQ(avd_dir("Relative"), sdk.home() / ".android/avd/Elsewhere.avd");
  // Neither path is given, so the directory is the AVD home plus the name and `.avd`, just as when
  // there is no definition file at all.
  EXPECT_EQ(avd_dir("Plain"), home / "Plain.avd");
  EXPECT_EQ(avd_dir("Missing"), home / "Missing.avd");
}

// A bridge on a clock the test moves, with caches of its own.
struct ClockedBridge {
  // Declared before `bridge`, so the clock has a value by the time the bridge is built.
  SteadyClock::time_point time = SteadyClock::time_point(std::chrono::hours(1));
  AndroidBridge bridge{options()};
  // Gives const access only; a test moves the clock through `bridge.time` and calls the bridge
  // through the arrow.
  const AndroidBridge* operator->() const { return &bridge; }

  AndroidBridgeOptions options() {
    AndroidBridgeOptions options;
    // Captures `this`, so a change to `time` is seen at the next call. It also means that a
    // ClockedBridge must stay where it was made: a copy would go on reading the first one's clock.
    options.now = [this] { return time; };
    // Both caches start empty, so the number of tool calls a test counts does not depend on what
    // ran before it.
    options.running_emulators = std::make_shared<TimedCache<RunningEmulatorMap>>();
    options.console_ports = std::make_shared<TimedCache<ConsolePortMap>>();
    return options;
  }
};

using testing::kAdbDevicesHeading;

TEST(AndroidRunningEmulators, NameQueriesInTurnAndUnnamedEmulatorsLeftOut) {
  FakeSdk sdk;
  // Each emulator gets further down the list of queries: 5554 answers the first, 5556 leaves the
  // first blank and 5558 needs the console after a failure and invalid UTF-8. 5560 never gives a
  // name.
  sdk.adb({
      {"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\nemulator-5556\tdevice\nemulator-5558\tdevice\n"
                                     "emulator-5560\tdevice\nemulator-5562\toffline\n"}},
      {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}},
      {"-s emulator-5556 shell getprop ro.boot.qemu.avd_name", {"\n"}},
      {"-s emulator-5556 shell getprop ro.kernel.qemu.avd_name", {"Pixel_B\n"}},
      {"-s emulator-5558 shell getprop ro.boot.qemu.avd_name", {"", "error: closed", 1}},
      {"-s emulator-5558 shell getprop ro.kernel.qemu.avd_name", {"\xff\n"}},
      {"-s emulator-5558 emu avd name", {"Pixel_C\r\nOK\r\n"}},
      {"-s emulator-5560 emu avd name", {"OK\r\n"}},
  });
  ClockedBridge bridge;
  EXPECT_THAT(bridge->running_emulators(),
              IsOkAndHolds(RunningEmulatorMap{{"Pixel_A", "emulator-5554"}, {"Pixel_B", "emulator-5556"}, {"Pixel_C", "emulator-5558"}}));
  // Ten calls in a fixed order: the listing, then one, two, three and three queries. Asking stops
  // at the first usable name, and the offline emulator-5562 is not asked at all.
  EXPECT_THAT(sdk.calls("adb"),
              ElementsAre("devices", "-s|emulator-5554|shell|getprop|ro.boot.qemu.avd_name",
                          "-s|emulator-5556|shell|getprop|ro.boot.qemu.avd_name",
                          "-s|emulator-5556|shell|getprop|ro.kernel.qemu.avd_name",
                          "-s|emulator-5558|shell|getprop|ro.boot.qemu.avd_name",
                          "-s|emulator-5558|shell|getprop|ro.kernel.qemu.avd_name", "-s|emulator-5558|emu|avd|name",
                          "-s|emulator-5560|shell|getprop|ro.boot.qemu.avd_name",
                          "-s|emulator-5560|shell|getprop|ro.kernel.qemu.avd_name", "-s|emulator-5560|emu|avd|name"));
}

TEST(AndroidRunningEmulators, ServedFromTheCacheForTwoSeconds) {
  FakeSdk sdk;
  // Both emulators report the same AVD name, and the map holds one serial per name, so the one
  // listed later replaces the other.
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\nemulator-5556\tdevice\n"}},
           {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}},
           {"-s emulator-5556 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}}});
  ClockedBridge bridge;
  const RunningEmulatorMap later_wins{{"Pixel_A", "emulator-5556"}};
  EXPECT_THAT(bridge->running_emulators(), IsOkAndHolds(later_wins));
  // An entry is used while it is younger than two seconds: at 1999 ms it still serves, and one
  // millisecond later the age is exactly 2000 ms and a new scan runs.
  bridge.time += std::chrono::milliseconds(1999);
  EXPECT_THAT(bridge->running_emulators(), IsOkAndHolds(later_wins));
  // Each scan asks for the device listing once, so counting those calls counts the scans.
  auto scans = [&] {
    const auto calls = sdk.calls("adb");
    return std::count(calls.begin(), calls.end(), "devices");
  };
  EXPECT_EQ(scans(), 1);
  bridge.time += std::chrono::milliseconds(1);
  EXPECT_THAT(bridge->running_emulators(), IsOkAndHolds(later_wins));
  EXPECT_EQ(scans(), 2);
}

TEST(AndroidRunningEmulators, AScanSinceAMomentIsSharedByThoseThatAskedBeforeItBegan) {
  FakeSdk sdk;
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\n"}},
           {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}}});
  ClockedBridge bridge;
  auto scans = [&] {
    const auto calls = sdk.calls("adb");
    return std::count(calls.begin(), calls.end(), "devices");
  };
  const RunningEmulatorMap pixel{{"Pixel_A", "emulator-5554"}};
  EXPECT_THAT(bridge->running_emulators(), IsOkAndHolds(pixel));
  // The cached scan began before these callers asked: one new scan serves them all.
  bridge.time += std::chrono::milliseconds(1);
  // One millisecond after the cached scan began, so that scan is too old for these callers
  // although a plain running_emulators() would still accept it.
  const auto asked = bridge.time;
  // The callers share `asked` and `pixel` by reference, so they have to be joined before the test
  // ends.
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { EXPECT_THAT(bridge->running_emulators_since(asked), IsOkAndHolds(pixel)); });
  for (auto& caller : callers) caller.join();
  // The first scan plus one for all eight callers. The clock stands still meanwhile, so the new
  // scan begins exactly at `asked`, which is recent enough.
  EXPECT_EQ(scans(), 2);
  // A caller that asks after that scan began gets a scan of its own.
  bridge.time += std::chrono::milliseconds(1);
  EXPECT_THAT(bridge->running_emulators_since(bridge.time), IsOkAndHolds(pixel));
  EXPECT_EQ(scans(), 3);
}

TEST(AndroidRunningEmulators, AdbMissingOrFailing) {
  FakeSdk sdk;
  ClockedBridge bridge;
  // Without adb nothing can be running, so the map is empty and the call succeeds. resolve_serial
  // needs a real answer and reports the missing binary instead.
  EXPECT_THAT(bridge->running_emulators(), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(bridge->resolve_serial("Pixel"), HasError(AppError::Kind::Native, "Android SDK binary not found at " +
                                                                                   (sdk.root() / "platform-tools/adb").string() + "."));
  sdk.adb({{"devices", {"", "adb: cannot connect to daemon", 1}}});
  // The clock has not moved since the empty answer above, so this error also shows that an answer
  // given without adb is not kept in the cache.
  EXPECT_THAT(bridge->running_emulators(), HasError(AppError::Kind::Native, "adb failed: adb: cannot connect to daemon"));
}

TEST(AndroidResolveSerial, ByNameOrTheOneUnnamedEmulator) {
  FakeSdk sdk;
  sdk.avds("Pixel_A\nPixel_B\nPixel_C\n");
  ClockedBridge bridge;
  auto not_running = [](const std::string& name) {
    return HasError(AppError::Kind::Native, "Android emulator `" + name + "` is not running.");
  };

  // One emulator whose name queries all fail: taken for any listed AVD.
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\n"}}});
  EXPECT_THAT(bridge->resolve_serial("Pixel_B"), IsOkAndHolds("emulator-5554"));
  EXPECT_THAT(bridge->resolve_serial("Pixel_C"), IsOkAndHolds("emulator-5554"));
  // The fallback to the one unnamed emulator works only for names in the AVD list, compared
  // exactly: the leading blank in " Pixel_B" is enough to miss.
  EXPECT_THAT(bridge->resolve_serial("Unlisted"), not_running("Unlisted"));
  EXPECT_THAT(bridge->resolve_serial(" Pixel_B"), not_running(" Pixel_B"));

  // One emulator that answers as Pixel_A is Pixel_A's only: Pixel_B is not running.
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\n"}},
           {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}}});
  // Makes the cached scan too old; without this step the bridge would go on answering from the
  // earlier adb script.
  bridge.time += kRunningEmulatorsMaxAge;
  EXPECT_THAT(bridge->resolve_serial("Pixel_A"), IsOkAndHolds("emulator-5554"));
  // The emulator has a name now, so it no longer stands for other AVDs, even though it is the only
  // one online.
  EXPECT_THAT(bridge->resolve_serial("Pixel_B"), not_running("Pixel_B"));

  // Two unnamed emulators: neither can be told apart.
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\nemulator-5556\tdevice\n"}}});
  bridge.time += kRunningEmulatorsMaxAge;
  EXPECT_THAT(bridge->resolve_serial("Pixel_A"), not_running("Pixel_A"));

  // Nothing online.
  sdk.adb({{"devices", {kAdbDevicesHeading}}});
  bridge.time += kRunningEmulatorsMaxAge;
  EXPECT_THAT(bridge->resolve_serial("Pixel_A"), not_running("Pixel_A"));
}

TEST(AndroidConsolePortForAvd, FromTheAvdListCachedSixtySecondsForTheNamesItHolds) {
  FakeSdk sdk;
  // Blank lines do not take up an index, but repeated names do: `a` is 0 and `b` is 1 and 2, so
  // `b` gets 5554 + 2 * 2 = 5558.
  sdk.avds("  a \n\nb\nb\n");
  ClockedBridge bridge;
  EXPECT_THAT(bridge->console_port_for_avd("a"), IsOkAndHolds(5554));
  EXPECT_THAT(bridge->console_port_for_avd("b"), IsOkAndHolds(5558));  // a name listed twice: its later position
  EXPECT_EQ(sdk.calls("emulator").size(), 1u);
  // A name that is not in the cached list causes a new scan before it is called unknown, so an AVD
  // created a moment ago can be found.
  EXPECT_THAT(bridge->console_port_for_avd("c"), HasError(AppError::Kind::NotFound, "Unknown Android AVD `c`."));
  EXPECT_EQ(sdk.calls("emulator").size(), 2u);
  // The failed scan kept the entry; a new AVD listed first shifts the ports once the entry is old.
  sdk.avds("c\na\n");
  bridge.time += std::chrono::seconds(59);
  // Still the old port, because the entry is 59 seconds old and holds this name. `c` is not in it,
  // so the next line makes the third scan and finds `c` at index 0.
  EXPECT_THAT(bridge->console_port_for_avd("a"), IsOkAndHolds(5554));
  EXPECT_THAT(bridge->console_port_for_avd("c"), IsOkAndHolds(5554));
  bridge.time += std::chrono::seconds(60);
  // Even the list read for `c` is 60 seconds old by now, so a fourth scan runs and finds `a` at
  // index 1, which gives 5556.
  EXPECT_THAT(bridge->console_port_for_avd("a"), IsOkAndHolds(5556));
  EXPECT_EQ(sdk.calls("emulator").size(), 4u);
}

TEST(AndroidListDevices, AvdsInListOrderWithPortsAndRunningState) {
  FakeSdk sdk;
  ClockedBridge bridge;
  // A missing emulator tool means no AVDs, not an error, unlike a tool that is there and fails, as
  // at the end of this test.
  EXPECT_THAT(bridge->list_devices(), IsOkAndHolds(IsEmpty()));  // no emulator tool

  sdk.avds("\n  Pixel_A \n\nPixel_B\n");
  // adb missing: every AVD shut down.
  auto listed = bridge->list_devices();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "Pixel_A");
  EXPECT_EQ((*listed)[0].console_port, 5554);
  // The ports follow the position among the lines that are not blank, so the blank line between
  // the two AVDs does not shift the second one.
  EXPECT_EQ((*listed)[1].console_port, 5556);
  EXPECT_FALSE((*listed)[1].booted);

  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5556\tdevice\n"}},
           {"-s emulator-5556 shell getprop ro.boot.qemu.avd_name", {"Pixel_B\n"}}});
  // The clock is not moved here: the listing made without adb left nothing in the cache, so the
  // emulator shows up at once.
  listed = bridge->list_devices();
  ASSERT_TRUE(listed.ok());
  EXPECT_FALSE((*listed)[0].booted);
  EXPECT_EQ((*listed)[0].serial, std::nullopt);
  EXPECT_TRUE((*listed)[1].booted);
  EXPECT_EQ((*listed)[1].serial, "emulator-5556");

  // The online command failing only shows everything as not running.
  sdk.adb({{"devices", {"", "boom", 1}}});
  // The cached scan would still show Pixel_B as running, so it has to expire before the failing
  // adb is asked.
  bridge.time += kRunningEmulatorsMaxAge;
  listed = bridge->list_devices();
  ASSERT_TRUE(listed.ok());
  EXPECT_FALSE((*listed)[1].booted);

  // An empty AVD list asks adb nothing; a failing AVD list is the answer.
  sdk.avds("\n");
  // Taken before the call so that the comparison below shows that no further adb call was made.
  const auto adb_calls = sdk.calls("adb").size();
  EXPECT_THAT(bridge->list_devices(), IsOkAndHolds(IsEmpty()));
  EXPECT_EQ(sdk.calls("adb").size(), adb_calls);
  sdk.emulator({{"-list-avds", {"", "emulator: crashed", 1}}});
  EXPECT_THAT(bridge->list_devices(), HasError(AppError::Kind::Native, "emulator failed: emulator: crashed"));
}

TEST(AndroidDeviceRecord, StoppedRecordInByteOrder) {
  AndroidDevice device{.name = "Test_AVD_34", .serial = std::nullopt, .console_port = 5556, .booted = false};
  // Compares the whole text, so a change to a key, its order or a number's form is noticed. A
  // stopped device has the integer 0 as its sizes, while a running one has 0.0.
  EXPECT_EQ(kelmora::json::dump(device_record(device, "/h/.android/avd/Test_AVD_34.avd", nullptr)),
            R"({"android":{"avdName":"Test_AVD_34","consolePort":5556,"serial":null},)"
            R"("dataPath":"/h/.android/avd/Test_AVD_34.avd","deviceTypeIdentifier":"android-emulator",)"
            R"("deviceTypeName":"Android Emulator","id":"android:Test_AVD_34","isAvailable":true,"isBooted":false,)"
            R"("lastBootedAt":null,"logPath":null,"name":"Test_AVD_34","platform":"android-emulator",)"
            R"("privateDisplay":{"displayHeight":0,"displayReady":false,"displayStatus":"Boot required",)"
            R"("displayWidth":0,"frameSequence":0,"rotationQuarterTurns":0},"runtimeIdentifier":"android",)"
            R"("runtimeName":"Android","state":"Shutdown","udid":"android:Test_AVD_34"})");
}

TEST(AndroidDeviceRecord, RunningRecordShowsTheDisplayOrNoSize) {
  AndroidDevice device{.name = "Pixel", .serial = "emulator-5554", .console_port = 5554, .booted = true};
  // The reading is passed by pointer, so the record can tell three cases apart: none taken,
  // failed, or with values.
  const error::AppResult<AndroidDisplayMetrics> read = AndroidDisplayMetrics{.width = 1080, .height = 2400, .rotation = 1};
  auto record = device_record(device, "/d", &read);
  EXPECT_EQ(record["state"], "Booted");
  EXPECT_EQ(record["isBooted"], true);
  EXPECT_EQ(record["android"]["serial"], "emulator-5554");
  // The sizes are passed on as read: a rotation of one quarter turn does not swap width and
  // height.
  EXPECT_EQ(kelmora::json::dump(record["privateDisplay"]),
            R"({"displayHeight":2400.0,"displayReady":true,"displayStatus":"Ready","displayWidth":1080.0,)"
            R"("frameSequence":0,"rotationQuarterTurns":1})");

  const error::AppResult<AndroidDisplayMetrics> failed = AppError::native("adb failed: ");
  // A failed reading and no reading give the same record: still "Ready" as status, because the
  // device is booted, but no size and displayReady false. The cast gives both list entries the
  // same pointer type, which the braces need.
  for (const auto* metrics : {&failed, static_cast<const error::AppResult<AndroidDisplayMetrics>*>(nullptr)}) {
    EXPECT_EQ(kelmora::json::dump(device_record(device, "/d", metrics)["privateDisplay"]),
              R"({"displayHeight":0.0,"displayReady":false,"displayStatus":"Ready","displayWidth":0.0,)"
              R"("frameSequence":0,"rotationQuarterTurns":0})");
  }
  const error::AppResult<AndroidDisplayMetrics> odd =
      AndroidDisplayMetrics{.width = std::nan(""), .height = 2400, .rotation = 0};
  // JSON has no NaN, so the width becomes null, and a size that is not a finite number keeps the
  // display from counting as ready.
  EXPECT_EQ(device_record(device, "/d", &odd)["privateDisplay"]["displayWidth"], nullptr);
  EXPECT_EQ(device_record(device, "/d", &odd)["privateDisplay"]["displayReady"], false);
}

TEST(AndroidDeviceRecord, BridgeRecordUsesTheAvdDirectoryAndTheMetricsReader) {
  FakeSdk sdk(env::Snapshot{{"ANDROID_AVD_HOME", "/avds"}});
  // Declared before the bridge because the reader holds a reference to it and is called through
  // the bridge.
  std::vector<std::string> asked;
  AndroidBridgeOptions options;
  options.display_metrics = [&](const std::string& serial) {
    asked.push_back(serial);
    return error::AppResult<AndroidDisplayMetrics>(AndroidDisplayMetrics{.width = 720, .height = 1280});
  };
  AndroidBridge bridge(std::move(options));
  AndroidDevice stopped{.name = "A", .serial = std::nullopt, .console_port = 5554, .booted = false};
  EXPECT_EQ(bridge.device_value(stopped)["dataPath"], "/avds/A.avd");
  AndroidDevice running{.name = "B", .serial = "emulator-5556", .console_port = 5556, .booted = true};
  EXPECT_EQ(bridge.device_value(running)["privateDisplay"]["displayWidth"], 720.0);
  // Only the running device's serial was asked for: a stopped one has no display to read, and its
  // record is built without calling the reader.
  EXPECT_THAT(asked, ElementsAre("emulator-5556"));
}

}  // namespace
}  // namespace kelmora::android

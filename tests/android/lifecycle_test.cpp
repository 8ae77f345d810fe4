// Booting an emulator (its command line, its detached start, the GPU setting), waiting for the
// boot to complete, shutting down and erasing; the tools are scripts in a temporary SDK root.
#include "android/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

#include "android/bridge.hpp"
#include "android/fake_sdk.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"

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
using testing::kAdbDevicesHeading;

// A bridge with caches of its own, so that no answer of another test is served.
AndroidBridge fresh_bridge() {
  // Each call builds three new shared objects, so two bridges made here have nothing in common. A
  // test whose later call must build on an earlier one, such as a wait after a boot, has to keep
  // one bridge in a variable instead of calling this twice.
  AndroidBridgeOptions options;
  options.running_emulators = std::make_shared<TimedCache<RunningEmulatorMap>>();
  options.console_ports = std::make_shared<TimedCache<ConsolePortMap>>();
  options.started_emulators = std::make_shared<StartedEmulators>();
  return AndroidBridge(std::move(options));
}

// The first line of `path` once the file has one, or "" after 10 s.
std::string first_line_when_written(const fs::path& path) {
  // The steady clock is used so that a change of the wall clock can neither shorten nor stretch
  // the 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // The file is opened anew in each round: it may not exist yet, and a stream that has failed
    // once stays failed.
    std::ifstream in(path);
    std::string line;
    // `good()` is false when the read stopped at the end of the file, so a line counts only once
    // its newline is there: "abc" is read again 10 ms later, "abc\n" is returned as "abc".
    if (std::getline(in, line) && in.good()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The empty result needs no check of its own in the caller: it splits into a single empty field,
  // and the test then fails on its count of four.
  return "";
}

TEST(AndroidGpuMode, FromTheSetting) {
  // An absent, blank or non-UTF-8 setting falls back to "host". Other text is trimmed, put in
  // lower case and has its dashes turned into underscores before it is compared, which is how "
  // SwiftShader-Indirect " becomes "swiftshader_indirect".
  const std::vector<std::pair<std::optional<std::string>, std::string>> accepted = {
      {std::nullopt, "host"}, {"", "host"}, {"   ", "host"}, {"\xff\xfe", "host"},
      {" SwiftShader-Indirect ", "swiftshader_indirect"}, {"Host", "host"}, {"auto", "auto"}, {"LAVAPIPE", "lavapipe"}};
  for (const auto& [setting, mode] : accepted) EXPECT_THAT(gpu_mode_from_setting(setting), IsOkAndHolds(mode));
  // The message quotes the trimmed name, `angle` without its blanks, and lists the accepted ones,
  // so a new mode has to be added to this text as well.
  EXPECT_THAT(gpu_mode_from_setting(" angle "),
              HasError(AppError::Kind::Native, "Unsupported Android emulator GPU mode `angle`. Use auto, host, software, "
                                               "lavapipe, swiftshader, swangle, or swiftshader_indirect."));
  // Starting with an accepted mode is not enough; the whole name has to match.
  EXPECT_FALSE(gpu_mode_from_setting("auto-no-window").ok());
}

TEST(AndroidEmulatorCommandLine, PortsAndArguments) {
  // The adb port is the console port plus one. 65535 + 1 no longer fits a port number, so it has
  // to be an error and must not wrap round to 0.
  EXPECT_THAT(adb_port_for_console(5558), IsOkAndHolds(5559));
  EXPECT_THAT(adb_port_for_console(65535),
              HasError(AppError::Kind::Native, "Android emulator console port overflowed while booting."));
  // The arguments are a list that no shell splits, so the blank in "Pixel 8" needs no quoting.
  // Both ports travel in one argument, joined by a comma.
  EXPECT_THAT(emulator_arguments("Pixel 8", "host", 5554, 5555),
              ElementsAre("-avd", "Pixel 8", "-no-window", "-no-audio", "-gpu", "host", "-ports", "5554,5555",
                          "-share-vid"));
}

TEST(AndroidBootWait, DeadlinesSaturateAndBootCompletion) {
  const auto now = SteadyClock::now();
  // Adding the largest duration to a current time would overflow a signed count, which is
  // undefined behaviour; the sum has to stop at the latest time point, which then means waiting
  // without an end.
  EXPECT_EQ(saturating_deadline(now, std::chrono::nanoseconds::max()), SteadyClock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, std::chrono::seconds(240)), now + std::chrono::seconds(240));
  EXPECT_EQ(saturating_deadline(now, std::chrono::nanoseconds::zero()), now);
  // The property's output is trimmed and must then be exactly "1". A test for a leading 1 would
  // let "11" through, and one without trimming would miss the "\r\n" the device shell adds.
  EXPECT_TRUE(boot_completed("1\r\n"));
  EXPECT_TRUE(boot_completed(" 1"));
  EXPECT_FALSE(boot_completed("0\n"));
  EXPECT_FALSE(boot_completed(""));
  EXPECT_FALSE(boot_completed("11"));
}

// The emulator the bridge starts is the third AVD's, detached: a session of its own, only the
// standard streams, and reaped once it ends.
TEST(AndroidBoot, StartsTheEmulatorDetachedAndReapsIt) {
  // The setting is given in an unnormalized spelling, so the command line checked below also shows
  // that boot passes on the normalized mode and not the raw text.
  FakeSdk sdk(env::Snapshot{{"KELMORA_ANDROID_GPU", " SwiftShader-Indirect "}});
  // The script writes to "started.tmp" and renames it to this path, so the test finds either no
  // report or a whole one.
  const fs::path report = sdk.dir().path() / "started";
  // No device is listed, so boot cannot take Pixel_C for running and has to start it.
  sdk.adb({{"devices", {kAdbDevicesHeading}}});
  // The descriptors the script's shell holds beyond its own script file (looked at without
  // opening any), its session and its pid.
  sdk.script("emulator/emulator",
             "case \"$1\" in -list-avds) printf 'Pixel_A\\nPixel_B\\nPixel_C\\n'; exit 0;; esac\n"
             "fds=''; n=0\nwhile [ $n -lt 256 ]; do\n"
             "  if [ -e /proc/$$/fd/$n ] && ! [ /proc/$$/fd/$n -ef \"$0\" ]; then fds=\"$fds$n \"; fi; n=$((n + 1))\n"
             "done\n"
             "read -r pid comm state ppid pgrp session rest < /proc/$$/stat\n"
             "printf '%s|%s|%s|%s\\n' \"$*\" \"$fds\" \"$session\" \"$$\" > " +
                 shell_quote(report.string() + ".tmp") + "\nmv " + shell_quote(report.string() + ".tmp") + " " +
                 shell_quote(report.string()) + "\n");
  // The bridge is a temporary that is gone after this statement. The emulator's report and its
  // reaping, both checked below, therefore must not depend on the bridge staying alive.
  ASSERT_TRUE(fresh_bridge().boot("android:Pixel_C").ok());
  const std::string line = first_line_when_written(report);
  std::vector<std::string> fields;
  // Splits at each bar. The last field has no bar behind it and is taken up to the end of the
  // line, so "a|b" gives "a" and "b", and an empty line gives one empty field.
  for (std::size_t at = 0, bar; (bar = line.find('|', at)) != std::string::npos || at <= line.size(); at = bar + 1) {
    fields.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    // Without this exit the step `at = bar + 1` would wrap from `npos` to 0 and the loop would
    // start over for good.
    if (bar == std::string::npos) break;
  }
  // This has to be an ASSERT, since the lines below index up to `fields[3]`.
  ASSERT_EQ(fields.size(), 4u) << line;
  // Ports follow the AVD's place in the list, two for each: the third one gets 5554 + 2 × 2 = 5558
  // for its console and 5559 for adb.
  EXPECT_EQ(fields[0], "-avd Pixel_C -no-window -no-audio -gpu swiftshader_indirect -ports 5558,5559 -share-vid");
  // The script puts a blank after each number, hence the one at the end. A further number here
  // would be a descriptor inherited from the test process.
  EXPECT_EQ(fields[1], "0 1 2 ");
  EXPECT_EQ(fields[2], fields[3]) << "the emulator leads its own session";
  // Once it has ended, no zombie stays behind.
  const fs::path proc = fs::path("/proc") / fields[3];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An ended process keeps its entry in /proc until its parent has waited for it, so the entry's
  // disappearance shows the reaping and not just the exit.
  while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(proc)) << "the ended emulator was not reaped";
}

TEST(AndroidBoot, RunningUnknownOrMisconfiguredStartsNothing) {
  const std::map<std::string, Answer> avds = {{"-list-avds", {"Pixel_A\nPixel_B\n"}}};
  {
    // The unsupported GPU mode shows the order of boot's checks. The running Pixel_A succeeds and
    // `Nope` is reported as unknown, so both are settled before the setting counts; only Pixel_B,
    // known and stopped, gets as far as the GPU error.
    FakeSdk sdk(env::Snapshot{{"KELMORA_ANDROID_GPU", "angle"}});
    sdk.emulator(avds);
    sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\n"}},
             {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}}});
    const auto bridge = fresh_bridge();
    EXPECT_TRUE(bridge.boot("android:Pixel_A").ok());  // already running
    EXPECT_THAT(bridge.boot("android:Nope"), HasError(AppError::Kind::NotFound, "Unknown Android AVD `Nope`."));
    EXPECT_THAT(bridge.boot("android:Pixel_B"),
                HasError(AppError::Kind::Native, ::testing::HasSubstr("GPU mode `angle`")));
    EXPECT_THAT(bridge.boot("android:"), HasError(AppError::Kind::BadRequest, "Invalid Android emulator id `android:`."));
    // A started emulator would be logged with its "-avd" arguments, so a log of nothing but list
    // queries proves that none of the four calls above launched one.
    EXPECT_THAT(sdk.calls("emulator"), ::testing::Each("-list-avds"));
  }
  {
    // This SDK root has no emulator script, so boot already fails when it wants the list of AVDs.
    // Only the start of the message is compared because the path lies in a temporary directory.
    FakeSdk sdk;
    EXPECT_THAT(fresh_bridge().boot("android:Pixel_A"),
                HasError(AppError::Kind::Native, ::testing::StartsWith("Android SDK binary not found at")));
  }
}

TEST(AndroidWaitUntilBooted, ChecksFirstThenEveryHalfSecondUntilTheDeadline) {
  FakeSdk sdk;
  sdk.avds("Pixel_A\n");
  const std::string devices = kAdbDevicesHeading + "emulator-5554\tdevice\n";
  const std::string name_query = "-s emulator-5554 shell getprop ro.boot.qemu.avd_name";
  const std::string booted_query = "-s emulator-5554 shell getprop sys.boot_completed";
  sdk.adb({{"devices", {devices}}, {name_query, {"Pixel_A\n"}}, {booted_query, {"1\r\n"}}});
  // With a timeout of zero the deadline has passed at once; success is possible only because the
  // first check comes before the deadline is looked at.
  EXPECT_TRUE(fresh_bridge().wait_until_booted("android:Pixel_A", std::chrono::nanoseconds::zero()).ok());
  EXPECT_THAT(sdk.calls("adb"), ::testing::Contains("-s|emulator-5554|shell|getprop|sys.boot_completed").Times(1));

  FakeSdk never;
  never.avds("Pixel_A\n");
  never.adb({{"devices", {devices}}, {name_query, {"Pixel_A\n"}}, {booted_query, {"0\n"}}});
  const auto not_in_time = HasError(AppError::Kind::Native, "Android emulator `Pixel_A` did not finish booting in time.");
  EXPECT_THAT(fresh_bridge().wait_until_booted("android:Pixel_A", std::chrono::nanoseconds::zero()), not_in_time);
  // Counts the boot queries in the tool's log, which keeps growing over the test. The earlier
  // zero-timeout wait has left its query there, so the second wait is measured as a difference to
  // `before`.
  const auto checks = [&] {
    const auto calls = never.calls("adb");
    return std::count(calls.begin(), calls.end(), "-s|emulator-5554|shell|getprop|sys.boot_completed");
  };
  const auto before = checks();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(fresh_bridge().wait_until_booted("android:Pixel_A", std::chrono::milliseconds(700)), not_in_time);
  const auto waited = std::chrono::steady_clock::now() - started;
  // One check at once, then one every 0.5 s up to the first at or after the deadline: at 0.5 and
  // 1 s when a check is quick, at 0.5 s alone when the checks themselves took 0.2 s or more.
  const auto in_wait = checks() - before;
  EXPECT_TRUE(in_wait == 2 || in_wait == 3) << in_wait;
  // The lower bound follows from the checks seen: with three, two pauses of 0.5 s make at least 1
  // s; with two, the single pause is only 0.5 s and the 0.7 s deadline is the larger bound. No
  // upper bound is set, as a loaded machine may be slow.
  EXPECT_GE(waited, std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(700), (in_wait - 1) * std::chrono::milliseconds(500)));
}

// An emulator that ends while it boots fails the wait at once, with its last output; every
// new boot looks at its own start only.
TEST(AndroidWaitUntilBooted, FailsAtOnceWhenTheStartedEmulatorEnded) {
  FakeSdk sdk;
  // The emulator never shows up as a device, so the wait cannot end by a completed boot; only the
  // end of the started process can stop it early.
  sdk.adb({{"devices", {kAdbDevicesHeading}}});
  sdk.script("emulator/emulator",
             "case \"$1\" in -list-avds) printf 'Pixel_A\\n'; exit 0;; esac\n"
             "echo 'INFO    | Android emulator version 34.2.15.0'\n"
             "echo 'ERROR   | Console port 5554 is not available: Address already in use' >&2\nexit 1\n");
  const auto bridge = fresh_bridge();
  // Both rounds use one bridge. The second boot must not be put off by the first emulator's end,
  // and its error must hold the two output lines once, not those of both rounds.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(bridge.boot("android:Pixel_A").ok());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(bridge.wait_until_booted("android:Pixel_A", std::chrono::seconds(240)),
                HasError(AppError::Kind::Native,
                         "Android emulator `Pixel_A` (console port 5554) ended before it finished booting: "
                         "INFO    | Android emulator version 34.2.15.0\n"
                         "ERROR   | Console port 5554 is not available: Address already in use"));
    // 30 s is far below the 240 s allowed, so passing shows that the wait was cut short by the
    // emulator's end, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST(AndroidBootOutput, LastLinesAndSilentEnds) {
  // Blank lines are dropped and the others trimmed before counting: "a", "b" and "c" remain, and
  // the last two are joined. Counting first would spend the two places on the empty lines at the
  // end.
  EXPECT_EQ(last_output_lines("a\n\nb\r\n  c  \n\n", 2), "b\nc");
  EXPECT_EQ(last_output_lines("one", 4), "one");
  EXPECT_EQ(last_output_lines(" \n\n", 4), "");
  // With no output to quote, the message gives the exit status instead, so the user still learns
  // something about the end.
  const error::AppResult<void> silent = ended_while_booting("Pixel_A", {5556, 137, ""});
  EXPECT_THAT(silent,
              HasError(AppError::Kind::Native,
                       "Android emulator `Pixel_A` (console port 5556) ended with status 137 before it finished booting."));
}

TEST(AndroidShutdown, KillsTheRunningEmulatorOnly) {
  FakeSdk sdk;
  sdk.avds("Pixel_A\nPixel_B\n");
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\n"}},
           {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}},
           {"-s emulator-5554 emu kill", {"OK: killing emulator, bye bye\r\n"}}});
  const auto bridge = fresh_bridge();
  // Pixel_B is a listed AVD, so the error says that it is not running and not that it is unknown.
  EXPECT_THAT(bridge.shutdown("android:Pixel_B"),
              HasError(AppError::Kind::Native, "Android emulator `Pixel_B` is not running."));
  EXPECT_TRUE(bridge.shutdown("android:Pixel_A").ok());
  // The one kill belongs to Pixel_A. Had the refused shutdown of Pixel_B been sent to the only
  // running device, there would be two.
  EXPECT_THAT(sdk.calls("adb"), ::testing::Contains("-s|emulator-5554|emu|kill").Times(1));
}

TEST(AndroidErase, RemovesTheUserDataOfAStoppedEmulator) {
  FakeSdk sdk(env::Snapshot{{"ANDROID_AVD_HOME", ""}});
  sdk.avds("Pixel_A\nPixel_B\n");
  sdk.adb({{"devices", {kAdbDevicesHeading + "emulator-5554\tdevice\n"}},
           {"-s emulator-5554 shell getprop ro.boot.qemu.avd_name", {"Pixel_A\n"}}});
  // Pixel_B's data lives where its definition says.
  const fs::path data = sdk.dir().path() / "elsewhere/Pixel_B.avd";
  // The definition's `path=` line has to win over the default place, .android/avd/Pixel_B.avd
  // under the home directory, where this test puts nothing.
  sdk.dir().write("home/.android/avd/Pixel_B.ini", "path=" + data.string() + "\n");
  // Two images that erasing removes and the configuration, which must survive, because without it
  // the AVD would lose its settings along with its data.
  for (const char* file : {"userdata-qemu.img", "sdcard.img", "config.ini"})
    sdk.dir().write(std::string("elsewhere/Pixel_B.avd/") + file, "x");
  sdk.dir().write("home/.android/avd/Pixel_A.avd/userdata-qemu.img", "x");
  const auto bridge = fresh_bridge();

  EXPECT_THAT(bridge.erase("android:Pixel_A"),
              HasError(AppError::Kind::Conflict,
                       "Shutdown the Android emulator before erasing it: `kelmora shutdown android:Pixel_A`."));
  // The refusal has to come before the first removal: deleting the images under a running emulator
  // would damage its state.
  EXPECT_TRUE(fs::exists(sdk.home() / ".android/avd/Pixel_A.avd/userdata-qemu.img"));

  EXPECT_TRUE(bridge.erase("android:Pixel_B").ok());
  EXPECT_FALSE(fs::exists(data / "userdata-qemu.img"));
  EXPECT_FALSE(fs::exists(data / "sdcard.img"));
  EXPECT_TRUE(fs::exists(data / "config.ini"));

  // Erase goes by the data directory: a name without a definition is looked up in the default
  // place, and the error tells which directory was tried. Boot, in contrast, reports an unknown
  // AVD.
  EXPECT_THAT(bridge.erase("android:Unlisted"),
              HasError(AppError::Kind::NotFound, "Android AVD `Unlisted` has no data directory at " +
                                                     (sdk.home() / ".android/avd/Unlisted.avd").string() + "."));
}

TEST(AndroidErase, StopsAtTheFirstFileThatCannotBeRemoved) {
  kelmora::testing::TempDir dir;
  dir.write("avd/userdata-qemu.img", "x");
  dir.write("avd/cache.img/inside", "x");  // a directory: not removed as a file
  dir.write("avd/sdcard.img", "x");
  // The removal goes in a fixed order, userdata-qemu.img, then cache.img, then sdcard.img. The
  // failure in the middle is reported at once, nothing is restored and nothing further is touched,
  // so a failed erase can leave the data half removed.
  EXPECT_THAT(remove_user_data("A", dir.path() / "avd"),
              HasError(AppError::Kind::Native, "Unable to remove " + (dir.path() / "avd/cache.img").string() +
                                                   ": Is a directory"));
  EXPECT_FALSE(fs::exists(dir.path() / "avd/userdata-qemu.img"));
  EXPECT_TRUE(fs::exists(dir.path() / "avd/sdcard.img"));
}

}  // namespace
}  // namespace kelmora::android

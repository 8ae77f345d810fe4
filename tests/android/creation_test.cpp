// Creation options read from `avdmanager list device` and `sdkmanager --list_installed`, and
// creating an AVD: the checks on the request and the avdmanager command line.
#include "android/creation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "android/bridge.hpp"
#include "android/fake_sdk.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"

namespace kelmora::android {
namespace {

using error::AppError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kelmora::testing::HasError;
using kelmora::testing::IsOkAndHolds;
using Json = nlohmann::json;
using testing::Answer;
using testing::FakeSdk;

// Six blocks, four of them usable. A block without a name and one with an empty quoted id are to
// be dropped. Blocks end at dashes or at the next `id:` line, as after tablet_10in, and one block
// has CRLF line ends.
const std::string kDeviceList =
    "Loading local repository...\n"
    "Available devices definitions:\n"
    "id: 0 or \"automotive_1024p_landscape\"\n"
    "    Name: Automotive (1024p landscape)\n"
    "    OEM : Google\n"
    "    Tag : android-automotive-playstore\n"
    "---------\n"
    "id: 1 or \"no_name\"\n"
    "    OEM : Google\n"
    "---------\n"
    "id: 2 or \"Galaxy Nexus\"\r\n"
    "    Name: Galaxy Nexus\r\n"
    "    OEM : \r\n"
    "---------\r\n"
    "id: tablet_10in\n"
    "    Name: 10.1in tablet\n"
    "    OEM : Generic\n"
    "    Tag :\n"
    "id: 4 or \"\"\n"
    "    Name: Unnamed id\n"
    "id: 5 or \"pixel_7\"\n"
    "    Name: Pixel 7\n"
    "    OEM : Google\n";

TEST(AndroidDeviceProfiles, BlocksWithIdAndNameInOrder) {
  // The identifier is the quoted part of `id: 0 or "..."`, or the rest of the line when nothing is
  // quoted, as for tablet_10in. An OEM or tag that is blank or missing becomes null, not an empty
  // string.
  EXPECT_EQ(parse_device_profiles(kDeviceList),
            kelmora::json::parse_nlohmann(R"json([
              {"identifier": "automotive_1024p_landscape", "name": "Automotive (1024p landscape)", "oem": "Google",
               "tag": "android-automotive-playstore"},
              {"identifier": "Galaxy Nexus", "name": "Galaxy Nexus", "oem": null, "tag": null},
              {"identifier": "tablet_10in", "name": "10.1in tablet", "oem": "Generic", "tag": null},
              {"identifier": "pixel_7", "name": "Pixel 7", "oem": "Google", "tag": null}
            ])json"));
  // No output still gives an array, so callers can iterate over it without a null check.
  EXPECT_EQ(parse_device_profiles(""), Json::array());
  // The dumped text pins the key order and shows that an empty OEM turns into null here as well.
  EXPECT_EQ(kelmora::json::dump(android_device_type_value("p", "P", "", "t")), R"({"identifier":"p","name":"P","oem":null,"tag":"t"})");
}

TEST(AndroidSystemImages, InstalledSystemImageRows) {
  // Headings and the `emulator` package must be skipped. The other rows vary one thing each: an
  // API level that is not a number, missing columns, a blank description, a path with no ABI, a
  // repeated row and a bare prefix.
  const std::string output =
      "Installed packages:\n"
      "  Path                                        | Version | Description                     | Location\n"
      "  -------                                     | ------- | -------                         | -------\n"
      "  emulator                                    | 34.1.9  | Android Emulator                | emulator\n"
      "  system-images;android-34;default;arm64-v8a  | 14      | ARM 64 v8a System Image         | system-images/android-34/default/arm64-v8a/\n"
      "  system-images;android-Preview;google_apis;x86_64 | 1 | Google APIs Intel x86_64 Atom   | x\n"
      "  system-images;android-35;default;x86_64\n"
      "  system-images;android-+33;google_apis | 2 |  | y\n"
      "  system-images;android-34;default;arm64-v8a  | 14      | ARM 64 v8a System Image         | again\n"
      "  system-images;\n";
  const Json images = parse_system_images(output);
  // Repeated rows stay, each in its place. "android-+33" reads as level 33 and "android-Preview"
  // as null, which shows as "(Android)" in the name. A missing description column falls back to
  // the identifier, while a blank one stays blank and the name is built from level and tag: "API
  // 33 google_apis".
  EXPECT_EQ(images, kelmora::json::parse_nlohmann(R"json([
    {"abi": "arm64-v8a", "apiLevel": 34, "description": "ARM 64 v8a System Image",
     "identifier": "system-images;android-34;default;arm64-v8a", "name": "ARM 64 v8a System Image (API 34)", "tag": "default"},
    {"abi": "x86_64", "apiLevel": null, "description": "Google APIs Intel x86_64 Atom",
     "identifier": "system-images;android-Preview;google_apis;x86_64", "name": "Google APIs Intel x86_64 Atom (Android)",
     "tag": "google_apis"},
    {"abi": "x86_64", "apiLevel": 35, "description": "system-images;android-35;default;x86_64",
     "identifier": "system-images;android-35;default;x86_64", "name": "system-images;android-35;default;x86_64 (API 35)",
     "tag": "default"},
    {"abi": "", "apiLevel": 33, "description": "", "identifier": "system-images;android-+33;google_apis",
     "name": "API 33 google_apis", "tag": "google_apis"},
    {"abi": "arm64-v8a", "apiLevel": 34, "description": "ARM 64 v8a System Image",
     "identifier": "system-images;android-34;default;arm64-v8a", "name": "ARM 64 v8a System Image (API 34)", "tag": "default"},
    {"abi": "", "apiLevel": null, "description": "system-images;", "identifier": "system-images;",
     "name": "system-images; (Android)", "tag": ""}
  ])json"));
  // Comparing parsed values ignores how the text is laid out, so this checks the exact output of
  // one row.
  EXPECT_EQ(kelmora::json::dump(images[0]), R"json({"abi":"arm64-v8a","apiLevel":34,"description":"ARM 64 v8a System Image",)json"
                              R"json("identifier":"system-images;android-34;default;arm64-v8a",)json"
                              R"json("name":"ARM 64 v8a System Image (API 34)","tag":"default"})json");
}

TEST(AndroidAvdNames, LettersDigitsDotsDashesAndUnderscores) {
  EXPECT_TRUE(valid_avd_name("Test_AVD-34.b"));
  // Letters means ASCII letters only: the two bytes of an accented e are refused, as are the empty
  // name and a name with a line feed.
  for (const char* name : {"", "my avd", "tablet/1", "caf\xC3\xA9", "a\nb", "a;b"}) EXPECT_FALSE(valid_avd_name(name)) << name;
}

TEST(AndroidCreationOptions, WithoutTheCommandLineToolsNothingRuns) {
  FakeSdk sdk;
  // The script would create this file if it ran, so its absence proves that avdmanager was not
  // started.
  const auto ran = sdk.home() / "ran";
  // Only avdmanager is installed; with sdkmanager missing, the tools as a pair count as not found.
  sdk.script("cmdline-tools/latest/bin/avdmanager", "touch " + shell_quote(ran.string()) + "\n");
  AndroidBridge bridge;
  // Missing tools are a successful answer with empty lists and a reason, not an error.
  EXPECT_THAT(bridge.creation_options(),
              IsOkAndHolds(Json{{"deviceTypes", Json::array()},
                                {"systemImages", Json::array()},
                                {"unavailableReason", "Android SDK command line tools were not found under " +
                                                          sdk.root().string() + "."}}));
  EXPECT_FALSE(std::filesystem::exists(ran));
}

TEST(AndroidCreationOptions, ProfilesAndImagesFromTheTools) {
  FakeSdk sdk;
  AndroidBridge bridge;
  sdk.tool("cmdline-tools/latest/bin/avdmanager", {{"list device", {kDeviceList}}});
  sdk.tool("cmdline-tools/latest/bin/sdkmanager",
           {{"--list_installed", {"system-images;android-34;default;arm64-v8a | 14 | ARM 64 v8a System Image | p/\n"}}});
  auto options = bridge.creation_options();
  ASSERT_TRUE(options.ok()) << options.error().message();
  EXPECT_EQ((*options)["deviceTypes"].size(), 4u);
  EXPECT_EQ((*options)["systemImages"][0]["identifier"], "system-images;android-34;default;arm64-v8a");
  // The key is left out altogether when the tools are there, not set to null.
  EXPECT_FALSE(options->contains("unavailableReason"));

  // Replaces the earlier script: nothing on standard output, a message on standard error and exit
  // status 1.
  sdk.tool("cmdline-tools/latest/bin/sdkmanager", {{"--list_installed", {"", "Error: no Java", 1}}});
  EXPECT_THAT(bridge.creation_options(), HasError(AppError::Kind::Native, "sdkmanager failed: Error: no Java"));
  // sdkmanager still fails from the step before, so getting the UTF-8 error shows that
  // avdmanager's output is judged first.
  sdk.tool("cmdline-tools/latest/bin/avdmanager", {{"list device", {"id: 0 or \"\xff\"\n"}}});
  EXPECT_THAT(bridge.creation_options(), HasError(AppError::Kind::Native, ::testing::StartsWith("Command returned non-UTF8 output")));
}

// An avdmanager that records its arguments and standard input, then answers `script`.
std::filesystem::path recording_avdmanager(const FakeSdk& sdk, const std::string& script) {
  // With IFS set to `|`, "$*" joins the arguments into one line that shows where each begins and
  // ends; the subshell keeps that IFS away from `script`. cat reads to the end of input, so
  // `script` runs only once the bridge has closed it.
  return sdk.script("cmdline-tools/latest/bin/avdmanager",
                    "(IFS='|'; printf '%s' \"$*\") > " + shell_quote((sdk.home() / "args").string()) + "\n/bin/cat > " +
                        shell_quote((sdk.home() / "stdin").string()) + "\n" + script);
}

TEST(AndroidCreateEmulator, RefusesBadRequestsInOrderBeforeAnyTool) {
  FakeSdk sdk;
  AndroidBridge bridge;
  // The cases follow the order of the checks: empty name, characters, leading dash, dots only,
  // device type, then runtime. `-h` has both other fields empty and still gets the message about
  // the name.
  struct Case {
    AndroidEmulatorSpec spec;
    std::string message;
  } cases[] = {
      {{"", "", ""}, "Request body must include `name`."},
      {{"my avd", "", ""}, "Android emulator names may only contain letters, numbers, dots, dashes, and underscores."},
      {{"caf\xC3\xA9", "pixel", "p"}, "Android emulator names may only contain letters, numbers, dots, dashes, and underscores."},
      {{"-h", "", ""}, "Android emulator name must not begin with \"-\": -h"},
      {{"--name", "pixel", "p"}, "Android emulator name must not begin with \"-\": --name"},
      {{"..", "pixel", "p"}, "Android emulator name must not be made of dots only: .."},
      {{".", "pixel", "p"}, "Android emulator name must not be made of dots only: ."},
      {{"Phone", "   ", ""}, "Android emulator creation requires `deviceTypeIdentifier`."},
      {{"Phone", "pixel", " \t"}, "Android emulator creation requires `runtimeIdentifier`."},
  };
  // No tool exists in this SDK, so a check made too late would show up as a "binary not found"
  // error instead.
  for (const auto& c : cases) EXPECT_THAT(bridge.create_emulator(c.spec), HasError(AppError::Kind::BadRequest, c.message));
  // The AVD list is read next: its failure is the answer.
  EXPECT_THAT(bridge.create_emulator({"Phone", "pixel", "p"}),
              HasError(AppError::Kind::Native, "Android SDK binary not found at " + emulator_path().string() + "."));
  // The names in the list are trimmed before comparing, so the padded line still counts as
  // Test_AVD_34.
  sdk.avds("Other\n  Test_AVD_34  \n");
  EXPECT_THAT(bridge.create_emulator({"Test_AVD_34", "pixel", "p"}),
              HasError(AppError::Kind::BadRequest, "Android emulator `Test_AVD_34` already exists."));
}

TEST(AndroidCreateEmulator, RunsAvdmanagerWithTheChoiceAsSentAndNoOnItsInput) {
  FakeSdk sdk;
  // The list is needed for the check on existing names, which has to pass before avdmanager is
  // started.
  sdk.avds("Other\n");
  recording_avdmanager(sdk, "printf 'Do you wish to create a custom hardware profile? [no] '\n");
  AndroidBridge bridge;
  // The blanks around the device type are kept: trimming serves only to tell whether a value is
  // blank, and avdmanager gets the text as sent.
  EXPECT_THAT(bridge.create_emulator({"Test_AVD-34.b", " tablet_10in ", "system-images;android-34;default;arm64-v8a"}),
              IsOkAndHolds(Json{{"udid", "android:Test_AVD-34.b"}}));
  EXPECT_EQ(sdk.read(sdk.home() / "args"),
            "create|avd|--name|Test_AVD-34.b|--package|system-images;android-34;default;arm64-v8a|--device| tablet_10in ");
  // Answers the question about a custom hardware profile, which could otherwise leave avdmanager
  // waiting for input.
  EXPECT_EQ(sdk.read(sdk.home() / "stdin"), "no\n");
}

TEST(AndroidCreateEmulator, AvdmanagerFailuresComeBackWithItsOutput) {
  FakeSdk sdk;
  sdk.avds("");
  AndroidBridge bridge;
  // The message goes to standard error with a line feed at its end, which the expected error no
  // longer has.
  recording_avdmanager(sdk, "printf 'Error: Package path is not valid. Valid system image paths are:\\n' >&2; exit 1\n");
  EXPECT_THAT(bridge.create_emulator({"Phone", "pixel", "bad"}),
              HasError(AppError::Kind::Native, "avdmanager failed: Error: Package path is not valid. Valid system image paths are:"));
  // Octal 377 is the byte 0xff. "created " takes up indexes 0 to 7, so the invalid byte is at
  // index 8. The script exits with 0, so the output alone makes the call fail.
  recording_avdmanager(sdk, "printf 'created \\377'\n");
  EXPECT_THAT(bridge.create_emulator({"Phone", "pixel", "p"}),
              HasError(AppError::Kind::Native, "Command returned non-UTF8 output: invalid utf-8 sequence of 1 bytes from index 8"));
}

}  // namespace
}  // namespace kelmora::android

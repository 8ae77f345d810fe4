// The SDK tool stand-ins without an emulator: device profiles, installed packages, AVD
// creation, the call log and the fault rules.
#include "android_fixture.hpp"

namespace kelmora::testing {
namespace {

// Adds nothing to the fixture: these tests call the host tools directly and start no emulator.
class SdkToolsTest : public AndroidFixture {};

TEST_F(SdkToolsTest, ListsProfilesAndInstalledSystemImages) {
  auto devices = avdmanager({"list", "device"});
  ASSERT_EQ(devices.status, 0);
  EXPECT_TRUE(devices.stdout_text.starts_with("Available devices definitions:\nid: 0 or \"automotive_1024p_landscape\"\n"
                                              "    Name: Automotive (1024p landscape)\n    OEM : Google\n"
                                              "    Tag : android-automotive\n---------\n"));
  EXPECT_NE(devices.stdout_text.find("id: 3 or \"pixel_8\"\n    Name: Pixel 8\n    OEM : Google\n---------\n"),
            std::string::npos);
  // A profile without a manufacturer still has its OEM line, with a trailing space and no value.
  EXPECT_NE(devices.stdout_text.find("    Name: Television (1080p)\n    OEM : \n    Tag : android-tv\n"), std::string::npos);
  EXPECT_FALSE(devices.stdout_text.ends_with("---------\n")) << "the last block has no separator";

  auto installed = tool("cmdline-tools/latest/bin/sdkmanager", {"--list_installed"});
  ASSERT_EQ(installed.status, 0);
  std::vector<std::string> images;
  std::istringstream lines(installed.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    // Package rows are indented, and an empty line gives npos. The prefix "system-images;" is 14
    // characters long, so headings and other packages are skipped, and the stored row starts at
    // its path.
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, 14, "system-images;") == 0) images.push_back(line.substr(first));
  }
  // Asserted because images[1] is read next; that index also relies on the order in which
  // sdkmanager lists the packages.
  ASSERT_EQ(images.size(), 4u);
  // Path | Version | Description | Location, padded into columns.
  EXPECT_TRUE(images[1].starts_with("system-images;android-34;google_apis;x86_64              | 12      | "
                                    "Google APIs Intel x86_64 Atom System Image | system-images/android-34/google_apis/x86_64"))
      << images[1];
  EXPECT_NE(installed.stdout_text.find("Installed packages:\n  Path "), std::string::npos);
}

TEST_F(SdkToolsTest, CreatesAvdsAndRecordsEveryCall) {
  // The last argument is the tool's standard input: "no" declines the custom hardware profile,
  // whose question is expected on standard output.
  auto created = avdmanager({"create", "avd", "--name", "Test_AVD-34.b", "--package",
                             "system-images;android-34;google_apis;x86_64", "--device", "pixel_8"},
                            "no\n");
  ASSERT_EQ(created.status, 0) << created.stderr_text;
  EXPECT_EQ(created.stdout_text, "Do you wish to create a custom hardware profile? [no] \n");
  create_avd("Alpha", "system-images;android-30;default;x86_64", "small_phone");
  // A directory elsewhere, named by the .ini's path= line.
  const fs::path elsewhere = dir_.path() / "elsewhere/Moved.avd";
  // The short options -n, -k and -p stand for name, package and path. The AVD's directory then
  // lies outside the home directory, and only the .ini file there leads to it.
  ASSERT_EQ(avdmanager({"create", "avd", "-n", "Moved", "-k", "system-images;android-35;google_apis;x86_64", "-p",
                        elsewhere.string()},
                       "no\n")
                .status,
            0);
  std::ifstream ini(home() / ".android/avd/Moved.ini");
  // Reads the whole file. The extra parentheses keep the first argument from being parsed as a
  // function declaration.
  std::string text((std::istreambuf_iterator<char>(ini)), {});
  EXPECT_NE(text.find("path=" + elsewhere.string() + "\n"), std::string::npos) << text;
  EXPECT_TRUE(fs::exists(elsewhere / "config.ini"));

  auto listed = tool("emulator/emulator", {"-list-avds"});
  // The list is sorted by name and not by creation, as Test_AVD-34.b was made first. Moved is
  // found although its directory is elsewhere.
  EXPECT_EQ(listed.stdout_text, "Alpha\nMoved\nTest_AVD-34.b\n");

  // The error is only the start of standard error, since the tool may go on, for instance with the
  // list of valid image paths.
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const Refusal refusals[] = {
      {{"create", "avd", "--name", "Alpha", "--package", "system-images;android-34;google_apis;x86_64"},
       "Error: Android Virtual Device 'Alpha' already exists.\nUse --force if you want to replace it.\n"},
      {{"create", "avd", "--name", "my avd", "--package", "system-images;android-34;google_apis;x86_64"},
       "Error: AVD name 'my avd' contains invalid characters.\nAllowed characters are: a-z A-Z 0-9 . _ -\n"},
      {{"create", "avd", "--name", "Beta", "--package", "system-images;android-99;default;x86_64"},
       "Error: Package path is not valid. Valid system image paths are:\n"},
      {{"create", "avd", "--name", "Beta", "--package", "system-images;android-34;google_apis;x86_64", "--device",
        "nokia_3310"},
       "Error: No device found matching --device nokia_3310.\n"},
  };
  for (const auto& r : refusals) {
    auto out = avdmanager(r.args, "no\n");
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(out.stderr_text.starts_with(r.error)) << out.stderr_text;
  }
  // Name and package are valid here, so only the answer "yes" can make this call fail.
  EXPECT_EQ(avdmanager({"create", "avd", "--name", "Beta", "--package", "system-images;android-34;google_apis;x86_64"},
                       "yes\n")
                .status,
            1);
  // None of the three failed attempts with this name may leave an AVD behind.
  EXPECT_FALSE(fs::exists(home() / ".android/avd/Beta.ini"));

  // The call log: tool, argument list, standard input and the SDK settings, one line a call.
  auto creates = calls("avdmanager");
  ASSERT_GE(creates.size(), 2u);
  // The argument list starts after the program name, and the entries are in call order, so the
  // first create comes first.
  EXPECT_EQ(creates[0]["argv"],
            nlohmann::json({"create", "avd", "--name", "Test_AVD-34.b", "--package",
                            "system-images;android-34;google_apis;x86_64", "--device", "pixel_8"}));
  EXPECT_EQ(creates[0]["stdin"], "no\n");
  EXPECT_TRUE(creates[0]["env"].contains("ANDROID_HOME"));
  // A variable that is not set is logged as null, which keeps it apart from an empty one.
  EXPECT_TRUE(creates[0]["env"]["JAVA_HOME"].is_null());

  ASSERT_EQ(avdmanager({"delete", "avd", "-n", "Alpha"}).status, 0);
  EXPECT_EQ(tool("emulator/emulator", {"-list-avds"}).stdout_text, "Moved\nTest_AVD-34.b\n");
}

TEST_F(SdkToolsTest, FaultRulesAnswerInPlaceOfTheTool) {
  // Earlier rules win: `sdkmanager --version` meets its own rule although the one after it matches
  // every sdkmanager call, so a general rule has to come last. "args" compares the whole argument
  // list, "argsPrefix" only its beginning, and "argsContain" also finds a part of an argument, as
  // boot_completed in sys.boot_completed.
  write_rules({
      {{"tool", "emulator"}, {"args", {"-list-avds"}}, {"times", 1}, {"status", 0}, {"stdout", "\n  a \n\nb\n"}},
      {{"tool", "avdmanager"}, {"argsPrefix", {"list"}}, {"status", 2}, {"stderr", std::string(3000, 'e')}},
      {{"tool", "sdkmanager"}, {"args", {"--version"}}, {"stdout", "a status line\n"}},
      {{"tool", "sdkmanager"}, {"status", 0}, {"stdoutBytes", {0x41, 0xff, 0x42}}},
      {{"tool", "adb"}, {"argsContain", "boot_completed"}, {"status", 0}, {"stderr", "No shell command implementation.\n"}},
      {{"tool", "adb"}, {"args", {"devices"}}, {"status", 0},
       {"stdout", "List of devices attached\nemulator-5554\toffline\nemulator-5556\tunauthorized\n10.0.0.2:5555\tdevice\n\n"}},
      {{"tool", "adb"}, {"args", {"version"}}, {"hang", true}},
      {{"tool", "emulator"}, {"args", {"-version"}}, {"delayMs", 300}},
  });
  EXPECT_EQ(tool("emulator/emulator", {"-list-avds"}).stdout_text, "\n  a \n\nb\n");
  EXPECT_EQ(tool("emulator/emulator", {"-list-avds"}).stdout_text, "") << "the rule was for one call";
  auto failing = avdmanager({"list", "device"});
  EXPECT_EQ(failing.status, 2);
  // The long error text has to arrive complete, without being cut.
  EXPECT_EQ(failing.stderr_text, std::string(3000, 'e'));
  // The bytes are A, an invalid UTF-8 byte and B. The literal is split because \xffB would be read
  // as a single hex escape.
  EXPECT_EQ(tool("cmdline-tools/latest/bin/sdkmanager", {"--list_installed"}).stdout_text, "A\xff" "B");
  auto quiet = adb({"-s", "emulator-5554", "shell", "getprop", "sys.boot_completed"});
  // Status 0 goes with a complaint on standard error and no property value, so the status alone
  // does not prove an answer.
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.stderr_text, "No shell command implementation.\n");
  EXPECT_EQ(adb({"devices"}).stdout_text,
            "List of devices attached\nemulator-5554\toffline\nemulator-5556\tunauthorized\n10.0.0.2:5555\tdevice\n\n");

  const auto start = std::chrono::steady_clock::now();
  auto delayed = tool("emulator/emulator", {"-version"});
  // Only the lower bound is checked, as a busy machine may take longer than the rule's 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(delayed.status, 0) << "a rule without a status only delays";
  EXPECT_TRUE(delayed.stdout_text.starts_with("Android emulator version "));
  // Without a status the rule's output comes before the tool's own.
  auto prefixed = tool("cmdline-tools/latest/bin/sdkmanager", {"--version"});
  EXPECT_EQ(prefixed.status, 0);
  EXPECT_EQ(prefixed.stdout_text, "a status line\n13.0\n");

  // Called directly instead of through adb(), so that the test can set its own short timeout.
  process::RunOptions options;
  options.timeout = std::chrono::milliseconds(300);
  auto hung = process::run_bounded((sdk() / "platform-tools/adb").string(), {"version"}, options);
  // Running out of time is a normal result with timed_out set and not an error, so ok() must hold
  // before the result is read.
  ASSERT_TRUE(hung.ok());
  EXPECT_TRUE(hung->timed_out) << "a hanging rule never exits";
}

}  // namespace
}  // namespace kelmora::testing

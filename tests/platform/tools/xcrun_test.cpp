// The overlay's xcrun and xcode-select, run as the system runs them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "device_host_fixture.hpp"
#include "process/run.hpp"
#include "text/ascii.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools {
namespace {

class XcrunTest : public testing::DeviceHostTest {
 protected:
  // Set in the constructor because that runs before SetUp, where the fixture prepares the device.
  // The tests start with a device that is shut down and boot it themselves where they need to.
  XcrunTest() { boot_ = false; }
  // Runs one of the overlay's tools by name and returns its output whatever its exit status. Only
  // a tool that could not be run at all is reported here as a failure.
  process::Output run(const std::string& tool, const std::vector<std::string>& args) {
    auto ran = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/" + tool, args);
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::Output{};
  }
};

TEST_F(XcrunTest, SimctlListJsonDescribesTheDeviceSet) {
  auto out = run("xcrun", {"simctl", "list", "--json"});
  ASSERT_EQ(out.status, 0) << out.stderr_text;
  auto doc = kelmora::json::parse_nlohmann(out.stdout_text);
  const auto& ios = doc["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-5"];
  ASSERT_EQ(ios.size(), 1u);
  EXPECT_EQ(ios[0]["udid"], udid_);
  EXPECT_EQ(ios[0]["name"], "Host Test");
  EXPECT_EQ(ios[0]["state"], "Shutdown");
  EXPECT_EQ(ios[0]["isAvailable"], true);
  EXPECT_EQ(ios[0]["deviceTypeIdentifier"], "com.apple.CoreSimulator.SimDeviceType.iPhone-SE-3rd-generation");
  EXPECT_TRUE(doc["devices"]["com.apple.CoreSimulator.SimRuntime.watchOS-10-5"].empty());
  bool found_type = false;
  for (const auto& t : doc["devicetypes"]) found_type = found_type || t["name"] == "Apple Watch Series 9 (45mm)";
  EXPECT_TRUE(found_type);
  // Runtimes that are not available are listed too, so the position in this array matters: iOS
  // 16.4 comes first, and the usable iOS 17.5 second.
  EXPECT_EQ(doc["runtimes"][0]["name"], "iOS 16.4");
  EXPECT_EQ(doc["runtimes"][0]["isAvailable"], false);
  EXPECT_EQ(doc["runtimes"][1]["name"], "iOS 17.5");
  EXPECT_EQ(doc["runtimes"][1]["isAvailable"], true);
  EXPECT_TRUE(doc["pairs"].is_object());

  // Boots through the library and not through xcrun, so the new state can reach the listing only
  // by way of the shared device set.
  ASSERT_TRUE(coresim::boot_device(set(), udid_).ok());
  auto booted = kelmora::json::parse_nlohmann(run("xcrun", {"simctl", "list", "devices", "-j"}).stdout_text);
  // Naming a section leaves just that one in the document, where the plain listing also has device
  // types, runtimes and pairs.
  EXPECT_EQ(booted.size(), 1u);
  EXPECT_EQ(booted["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-5"][0]["state"], "Booted");
  EXPECT_TRUE(booted["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-5"][0].contains("lastBootedAt"));
}

TEST_F(XcrunTest, SimctlBootStartsTheHostOnce) {
  auto booted = run("xcrun", {"simctl", "boot", udid_});
  ASSERT_EQ(booted.status, 0) << booted.stderr_text;
  // The device set must know the host as soon as the command returns, since nothing here waits for
  // it.
  EXPECT_TRUE(set().host(udid_));
  auto again = run("xcrun", {"simctl", "boot", udid_});
  // Booting a booted device is an error with a status of its own, so a caller can tell it from
  // other failures.
  EXPECT_EQ(again.status, 149);
  EXPECT_NE(again.stderr_text.find("Unable to boot device in current state: Booted"), std::string::npos);
  EXPECT_NE(run("xcrun", {"simctl", "boot", "NOPE"}).stderr_text.find("Invalid device: NOPE"), std::string::npos);
}

TEST_F(XcrunTest, RefusesWhatItDoesNotKnow) {
  auto text = run("xcrun", {"simctl", "list"});
  EXPECT_NE(text.stdout_text.find("    Host Test (" + udid_ + ") (Shutdown)"), std::string::npos);
  auto verb = run("xcrun", {"simctl", "frobnicate"});
  // Status 64 marks a subcommand or option that simctl does not know, and 72 a tool that xcrun
  // does not know.
  EXPECT_EQ(verb.status, 64);
  EXPECT_EQ(verb.stderr_text, "Unrecognized subcommand: frobnicate\n");
  auto tool = run("xcrun", {"notatool"});
  EXPECT_EQ(tool.status, 72);
  EXPECT_EQ(run("xcrun", {"simctl", "list", "--bogus"}).status, 64);
}

TEST_F(XcrunTest, CallsAreRecordedForTests) {
  // Must be set before the tools run, as they take it from the environment they inherit. Each tool
  // writes to a log named after itself, one line per call with its name and arguments.
  env::set("KELMORA_PLATFORM_LOG_DIR", dir_.path().string());
  run("xcrun", {"simctl", "list", "--json"});
  run("xcode-select", {"-p"});
  std::ifstream xcrun(dir_.path() / "xcrun.log"), select(dir_.path() / "xcode-select.log");
  std::string line;
  std::getline(xcrun, line);
  EXPECT_EQ(line, "xcrun simctl list --json");
  std::getline(select, line);
  EXPECT_EQ(line, "xcode-select -p");
}

TEST_F(XcrunTest, XcodeSelectPrintsTheDeveloperDirectory) {
  auto out = run("xcode-select", {"-p"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stdout_text, "/Applications/Xcode.app/Contents/Developer\n");
  // Overrides the default directory, and the path is printed as given.
  env::set("DEVELOPER_DIR", "/opt/Xcode-beta.app/Contents/Developer");
  EXPECT_EQ(run("xcode-select", {"--print-path"}).stdout_text, "/opt/Xcode-beta.app/Contents/Developer\n");
  EXPECT_EQ(run("xcode-select", {"--bogus"}).status, 1);
}

//! The words of a line, split at runs of white space.
std::vector<std::string> words(const std::string& line) {
  // Stream extraction skips leading white space, so an indented line yields no empty first word
  // and a blank line yields no words.
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

TEST_F(XcrunTest, LaunchctlListsTheRunningAppsAndDescribesEach) {
  auto refused = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "user/501"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.stderr_text.find("Unable to lookup in current state: Shutdown"), std::string::npos);

  ASSERT_TRUE(coresim::boot_device(set(), udid_).ok());
  auto made = process::run("/usr/bin/python3", {KELMORA_TEST_FIXTURES "/make_accessibility_apps.py",
                                                (dir_.path() / "apps").string()});
  ASSERT_TRUE(made.ok() && made->status == 0);
  std::map<std::string, long> pids;
  // The order counts: Login is launched last and so is in front, which the checks of the spawn
  // role and active count below rely on.
  for (const std::string app : {"Options", "Login"}) {
    ASSERT_EQ(run("xcrun", {"simctl", "install", udid_, (dir_.path() / "apps" / (app + ".app")).string()}).status, 0);
    auto launched = run("xcrun", {"simctl", "launch", udid_, "com.example." + text::ascii_lower(app)});
    ASSERT_EQ(launched.status, 0) << launched.stderr_text;
    // The process id follows the last space of the launch output, so text ending in " 4321" and a
    // newline gives 4321; stol stops at the newline.
    pids[app] = std::stol(launched.stdout_text.substr(launched.stdout_text.rfind(' ') + 1));
  }

  // The listing as its readers take it: "<pid> - UIKitApplication:…" lines, beside others.
  auto listing = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "user/501"});
  ASSERT_EQ(listing.status, 0) << listing.stderr_text;
  EXPECT_TRUE(listing.stdout_text.starts_with("user/501 = {\n")) << listing.stdout_text;
  std::map<long, std::string> services;
  int other = 0;
  std::istringstream lines(listing.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    auto w = words(line);
    // Service lines have exactly three words. The opening line "user/501 = {" has three as well,
    // so lines with " = " are dropped separately, before stol could meet a word that is no number.
    if (w.size() != 3 || line.find(" = ") != std::string::npos) continue;
    if (w[2].starts_with("UIKitApplication:")) {
      EXPECT_EQ(w[1], "-") << line;
      services[std::stol(w[0])] = w[2];
    } else {
      ++other;
    }
  }
  EXPECT_GE(other, 2) << "services that are no apps stand beside them";
  ASSERT_EQ(services.size(), 2u) << listing.stdout_text;
  const std::string login = services.at(pids["Login"]), options = services.at(pids["Options"]);
  char tag[8];
  // The tag is the low 16 bits of the process id in hexadecimal, padded to four digits: 300 gives
  // "012c", and 70000, which is 0x11170, gives "1170".
  std::snprintf(tag, sizeof tag, "%04lx", static_cast<unsigned long>(pids["Login"]) & 0xffff);
  EXPECT_EQ(login, "UIKitApplication:com.example.login[" + std::string(tag) + "][rb-legacy]");

  // Details: the app launched last is in front.
  auto front = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "user/501/" + login});
  // The service name goes back exactly as the listing printed it, tag and suffix included.
  ASSERT_EQ(front.status, 0) << front.stderr_text;
  EXPECT_TRUE(front.stdout_text.starts_with(login + " = {\n"));
  // The program path has a part between this directory and Login.app that the test does not know,
  // so its beginning and its end are checked separately.
  const auto container = set().device_dir(udid_) / "data/Containers/Bundle/Application";
  for (const std::string& expected : std::vector<std::string>
       {"\tstate = running\n", "\tpid = " + std::to_string(pids["Login"]) + "\n", "\tspawn role = ui focal\n",
        "\tactive count = 3\n", "\tbundle id = com.example.login\n", "\tprogram = " + container.string() + "/"}) {
    EXPECT_NE(front.stdout_text.find(expected), std::string::npos) << expected << " in\n" << front.stdout_text;
  }
  EXPECT_NE(front.stdout_text.find("/Login.app/Login\n"), std::string::npos);
  auto back = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "user/501/" + options});
  ASSERT_EQ(back.status, 0);
  EXPECT_NE(back.stdout_text.find("\tspawn role = ui\n"), std::string::npos);
  EXPECT_NE(back.stdout_text.find("\tactive count = 1\n"), std::string::npos);
  // The word must be absent altogether, so that a reader searching for it finds only the app in
  // front.
  EXPECT_EQ(back.stdout_text.find("focal"), std::string::npos);

  auto unknown = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "user/501/UIKitApplication:nope"});
  // A well-formed request for an unknown service gives 113, while a domain or launchctl verb that
  // is not supported gives 64, like other usage errors.
  EXPECT_EQ(unknown.status, 113);
  EXPECT_EQ(unknown.stdout_text, "");
  EXPECT_NE(unknown.stderr_text.find("Could not find service \"UIKitApplication:nope\""), std::string::npos);
  EXPECT_EQ(run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "system"}).status, 64);
  EXPECT_EQ(run("xcrun", {"simctl", "spawn", udid_, "launchctl", "list"}).status, 64);

  // An app that ends leaves the listing.
  ASSERT_EQ(run("xcrun", {"simctl", "terminate", udid_, "com.example.login"}).status, 0);
  // Asks again, because the first listing still names the app that has just ended. Options must
  // stay, which shows that only the terminated app was dropped.
  listing = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "print", "user/501"});
  EXPECT_EQ(listing.stdout_text.find(login), std::string::npos);
  EXPECT_NE(listing.stdout_text.find(options), std::string::npos);
}

TEST_F(XcrunTest, LaunchctlGetenvNamesTheInspectorSocketOfTheBootedDevice) {
  // The same command runs before and after booting. While the device is shut down it must fail
  // with empty output, so that no caller mistakes an error for a path.
  const std::vector<std::string> getenv = {"simctl", "spawn", udid_, "launchctl", "getenv", "RWI_LISTEN_SOCKET"};
  auto refused = run("xcrun", getenv);
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.stdout_text, "");

  ASSERT_TRUE(coresim::boot_device(set(), udid_).ok());
  auto socket = run("xcrun", getenv);
  EXPECT_EQ(socket.status, 0) << socket.stderr_text;
  // The booted device's inspector daemon listens there: a short path in a private directory.
  ASSERT_TRUE(socket.stdout_text.ends_with("/rwi/" + udid_ + "/com.apple.webinspectord_sim.socket\n"))
      << socket.stdout_text;
  // Cuts the final newline, which the check above has made sure is there.
  const std::string path = socket.stdout_text.substr(0, socket.stdout_text.size() - 1);
  EXPECT_EQ(path, set().host(udid_)->inspector_socket);
  // A Unix socket address on Linux has room for 108 bytes including the closing null, so a longer
  // path could not be connected to by its name.
  EXPECT_LE(path.size(), 107u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
  // directory and reach the socket.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto unset = run("xcrun", {"simctl", "spawn", udid_, "launchctl", "getenv", "NOT_SET"});
  // An unset variable is no error: callers must look for empty output and not at the status.
  // Leaving the name out is a usage error.
  EXPECT_EQ(unset.status, 0);
  EXPECT_EQ(unset.stdout_text, "");
  EXPECT_EQ(run("xcrun", {"simctl", "spawn", udid_, "launchctl", "getenv"}).status, 64);
  // Shutdown takes the socket away.
  ASSERT_TRUE(coresim::shutdown_device(set(), udid_).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

//! The app's environment, one NAME=value per entry.
std::vector<std::string> environment_of(long pid) {
  // The kernel keeps the environment a process was started with here, its entries separated by
  // null bytes. A process that is gone cannot be opened and gives an empty list.
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

TEST_F(XcrunTest, SimctlLaunchHandsChildSettingsToTheAppWithoutThePrefix) {
  ASSERT_TRUE(coresim::boot_device(set(), udid_).ok());
  auto made = process::run("/usr/bin/python3", {KELMORA_TEST_FIXTURES "/make_accessibility_apps.py",
                                                (dir_.path() / "apps").string()});
  ASSERT_TRUE(made.ok() && made->status == 0);
  ASSERT_EQ(run("xcrun", {"simctl", "install", udid_, (dir_.path() / "apps/Login.app").string()}).status, 0);
  env::set("SIMCTL_CHILD_KELMORA_PROBE", "from launch");
  // The bare prefix names no variable, since removing it would leave an empty name. The test
  // expects it to be dropped and the launch to succeed all the same.
  env::set("SIMCTL_CHILD_", "nameless");
  auto launched = run("xcrun", {"simctl", "launch", udid_, "com.example.login"});
  ASSERT_EQ(launched.status, 0) << launched.stderr_text;
  const auto environment = environment_of(std::stol(launched.stdout_text.substr(launched.stdout_text.rfind(' ') + 1)));
  EXPECT_NE(std::find(environment.begin(), environment.end(), "KELMORA_PROBE=from launch"), environment.end());
  // The prefixed settings must not come along beside their stripped copies, and this covers the
  // nameless one too.
  for (const auto& entry : environment) EXPECT_FALSE(entry.starts_with("SIMCTL_CHILD_")) << entry;
}

}  // namespace
}  // namespace kelmora::platform::tools

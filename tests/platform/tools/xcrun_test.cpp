// The overlay's xcrun and xcode-select, run as the system runs them.
#include <gtest/gtest.h>

#include "device_host_fixture.hpp"
#include "process/run.hpp"

namespace kelmora::platform::tools {
namespace {

class XcrunTest : public testing::DeviceHostTest {
 protected:
  XcrunTest() { boot_ = false; }
  process::Output run(const std::string& tool, const std::vector<std::string>& args) {
    auto ran = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/" + tool, args);
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::Output{};
  }
};

TEST_F(XcrunTest, SimctlListJsonDescribesTheDeviceSet) {
  auto out = run("xcrun", {"simctl", "list", "--json"});
  ASSERT_EQ(out.status, 0) << out.stderr_text;
  auto doc = nlohmann::json::parse(out.stdout_text);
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
  EXPECT_EQ(doc["runtimes"][0]["name"], "iOS 16.4");
  EXPECT_EQ(doc["runtimes"][0]["isAvailable"], false);
  EXPECT_EQ(doc["runtimes"][1]["name"], "iOS 17.5");
  EXPECT_EQ(doc["runtimes"][1]["isAvailable"], true);
  EXPECT_TRUE(doc["pairs"].is_object());

  ASSERT_TRUE(coresim::boot_device(set(), udid_).ok());
  auto booted = nlohmann::json::parse(run("xcrun", {"simctl", "list", "devices", "-j"}).stdout_text);
  EXPECT_EQ(booted.size(), 1u);
  EXPECT_EQ(booted["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-5"][0]["state"], "Booted");
  EXPECT_TRUE(booted["devices"]["com.apple.CoreSimulator.SimRuntime.iOS-17-5"][0].contains("lastBootedAt"));
}

TEST_F(XcrunTest, SimctlBootStartsTheHostOnce) {
  auto booted = run("xcrun", {"simctl", "boot", udid_});
  ASSERT_EQ(booted.status, 0) << booted.stderr_text;
  EXPECT_TRUE(set().host(udid_));
  auto again = run("xcrun", {"simctl", "boot", udid_});
  EXPECT_EQ(again.status, 149);
  EXPECT_NE(again.stderr_text.find("Unable to boot device in current state: Booted"), std::string::npos);
  EXPECT_NE(run("xcrun", {"simctl", "boot", "NOPE"}).stderr_text.find("Invalid device: NOPE"), std::string::npos);
}

TEST_F(XcrunTest, RefusesWhatItDoesNotKnow) {
  auto text = run("xcrun", {"simctl", "list"});
  EXPECT_NE(text.stdout_text.find("    Host Test (" + udid_ + ") (Shutdown)"), std::string::npos);
  auto verb = run("xcrun", {"simctl", "frobnicate"});
  EXPECT_EQ(verb.status, 64);
  EXPECT_EQ(verb.stderr_text, "Unrecognized subcommand: frobnicate\n");
  auto tool = run("xcrun", {"notatool"});
  EXPECT_EQ(tool.status, 72);
  EXPECT_EQ(run("xcrun", {"simctl", "list", "--bogus"}).status, 64);
}

TEST_F(XcrunTest, CallsAreRecordedForTests) {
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
  env::set("DEVELOPER_DIR", "/opt/Xcode-beta.app/Contents/Developer");
  EXPECT_EQ(run("xcode-select", {"--print-path"}).stdout_text, "/opt/Xcode-beta.app/Contents/Developer\n");
  EXPECT_EQ(run("xcode-select", {"--bogus"}).status, 1);
}

}  // namespace
}  // namespace kelmora::platform::tools

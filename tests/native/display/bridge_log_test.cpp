/*
 * Writes to the bridge log through its public functions and reads the file back line by line. The
 * fixture points HOME at a temporary directory, from which the log path is derived, so each test
 * starts without a log file. The checks cover the line format, file and directory modes, a
 * symbolic link at the log path, and the lines that describe an object's class. The verbose touch
 * setting is tested apart, as a plain function of its value.
 */
#include "native/display/bridge_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/objc/class.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::native::display {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// A file that cannot be opened gives an empty list, so a log that was never written shows up as a
// failed match.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class BridgeLog : public ::testing::Test {
 protected:
  testing::TempDir home_;
  // Must stay declared after `home_`: members are initialized in order, and this one reads its
  // path.
  testing::ScopedSettings settings_{{{"HOME", home_.path().string()}}};
};

TEST_F(BridgeLog, CreatesThePrivateFileInTheStateDirectoryAndAppends) {
  const auto path = bridge_log_path();
  EXPECT_EQ(path, home_.path() / ".kelmora" / "kelmora-private-bridge.log");
  VQLog("Resolved simulator input family for {}: {}", "A1B2", "watch");
  VQLog("Private HID ready");
  EXPECT_THAT(lines_of(path),
              ElementsAre(MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\+0000 "
                                       "\\[ZRP\\]\\[PrivateSim\\] Resolved simulator input family for A1B2: watch"),
                          ::testing::EndsWith("[ZRP][PrivateSim] Private HID ready")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BridgeLog, NeverWritesThroughASymbolicLink) {
  std::filesystem::create_directories(home_.path() / ".kelmora");
  auto target = home_.write("victim", "keep\n");
  std::filesystem::create_symlink(target, bridge_log_path());
  VQLog("Private HID ready");
  EXPECT_THAT(lines_of(target), ElementsAre("keep"));
}

// The inherited `setOrientation:` and the own `UDID` must both be absent from the list. An object
// with no interesting selector gets its class line only, so three calls give four lines.
TEST_F(BridgeLog, RuntimeShapeListsTheOwnClassesInterestingSelectorsSorted) {
  auto base = platform::objc::Class::create("SimDeviceBase");
  base->method("setOrientation:", {});
  auto cls = platform::objc::Class::create("SimDeviceScreenThing", base);
  for (const char* selector : {"screenID", "UDID", "rotateBy:", "pressHomeButton", "faceUp"}) cls->method(selector, {});
  auto plain = platform::objc::Class::create("PlainThing");
  plain->method("name", {});

  VQLogRuntimeShape(nullptr, "activeScreen");
  VQLogRuntimeShape(cls->alloc(), "rawScreen");
  VQLogRuntimeShape(plain->alloc(), "device");
  EXPECT_THAT(lines_of(bridge_log_path()),
              ElementsAre(::testing::EndsWith("] activeScreen is nil"), ::testing::EndsWith("] rawScreen class=SimDeviceScreenThing"),
                          ::testing::EndsWith("] rawScreen interesting selectors=(faceUp, pressHomeButton, rotateBy:, screenID)"),
                          ::testing::EndsWith("] device class=PlainThing")));
}

TEST(VerboseTouchSetting, OneOrTrueOrYesInAnyCase) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The value is not trimmed, so " 1" is off, and an unset value is off like an empty one.
  for (const auto& c : std::vector<Case>{{"1", true}, {"TRUE", true}, {"Yes", true}, {"true", true}, {"0", false},
                                         {"on", false}, {"", false}, {" 1", false}, {std::nullopt, false}}) {
    EXPECT_EQ(detail::verbose_touch_value(c.value), c.on) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kelmora::native::display

// The facade's recent-log filtering and cap, and its text checks for the app and pasteboard
// operations, over a simulator tool script in a test overlay.
#include <gtest/gtest.h>

#include <filesystem>

#include "native/native_bridge.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::native::bridge {
namespace {

using error::AppError;

// Fixture that runs the facade against a script of the test's choosing, found as usr/bin/xcrun
// below a temporary platform root.
class NativeBridgeAppsTest : public ::testing::Test {
 protected:
  // Installs a script that prints the given output whatever its arguments are. The quoted 'OUT'
  // keeps the shell from expanding anything in the text. Output that is not empty must end in a
  // newline, or the closing OUT would not stand on a line of its own.
  void tool(const std::string& output) {
    auto script = root_.write("usr/bin/xcrun", "#!/bin/sh\ncat <<'OUT'\n" + output + "OUT\n");
    // The file has to be executable before it can be run as a tool.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }

  // Declared before settings_, which reads its path while being built.
  testing::TempDir root_;
  testing::ScopedSettings settings_{{{"KELMORA_PLATFORM_ROOT", root_.path().string()}}};
  NativeBridge bridge_;
};

TEST_F(NativeBridgeAppsTest, RecentLogsFilterThenKeepTheNewest) {
  std::string output;
  for (int i = 0; i < 12; ++i) {
    const bool app = i % 6 != 5;  // ten lines of the app, two of another process
    output += R"({"timestamp":"t)" + std::to_string(i) + R"(","messageType":"Info","processImagePath":")" +
              (app ? "/Apps/Greeter.app/Greeter" : "/usr/libexec/other") + R"(","processID":)" + std::to_string(i) +
              R"(,"eventMessage":"line )" + std::to_string(i) + "\"}\n";
  }
  tool(output);
  auto last = bridge_.recent_logs("UDID", 30, 3, {.levels = {"info"}});
  ASSERT_TRUE(last.ok()) << last.error().message();
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ((*last)[0].message, "line 9");
  EXPECT_EQ((*last)[2].message, "line 11") << "oldest first";
  // The process name is the last part of the image path "/usr/libexec/other".
  EXPECT_EQ((*last)[2].process, "other");
  EXPECT_EQ((*last)[2].pid, 11);

  // The native side keeps the newest `limit` before the facade filters: of lines 9 to 11 the
  // app wrote two.
  auto greeter = bridge_.recent_logs("UDID", 30, 3, {.processes = {"greeter"}});
  ASSERT_TRUE(greeter.ok());
  ASSERT_EQ(greeter->size(), 2u);
  EXPECT_EQ((*greeter)[1].message, "line 10");
  // With room for all twelve lines nothing is cut before the filter, so all ten of the app's lines
  // remain.
  auto wide = bridge_.recent_logs("UDID", 30, 100, {.processes = {"greeter"}});
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->size(), 10u);

  auto all = bridge_.recent_logs("UDID", 30, 100, {});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 12u);
  // A limit of zero is a valid request that gives an empty list, not an error.
  auto none = bridge_.recent_logs("UDID", 30, 0, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(NativeBridgeAppsTest, TextsWithANulByteAreRefusedFirstOneFirst) {
  tool("");
  // Explicit lengths keep the NUL bytes, which sit at offset 2 in udid and offset 1 in text. The
  // differing offsets let an error show which of the two was refused.
  const std::string udid("AB\0C", 4), text("x\0", 2);
  const AppError at2 = AppError::bad_request("nul byte found in provided data at position: 2");
  // Both arguments are bad here; offset 2 shows that the identifier is checked first.
  EXPECT_EQ(bridge_.install_app(udid, text).error(), at2);
  EXPECT_EQ(bridge_.set_pasteboard_text("UDID", std::string("ab\0", 3)).error(), at2);
  EXPECT_EQ(bridge_.uninstall_app("UDID", text).error(),
            AppError::bad_request("nul byte found in provided data at position: 1"));
  EXPECT_EQ(bridge_.pasteboard_text(udid).error(), at2);
  EXPECT_EQ(bridge_.recent_logs(udid, 1, 1, {}).error(), at2);
}

TEST_F(NativeBridgeAppsTest, PasteboardTextComesBackUnchanged) {
  tool(" Grüße \n\n");
  auto text = bridge_.pasteboard_text("UDID");
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The leading space and both closing newlines count as part of the text, so the tool's output
  // must not be trimmed.
  EXPECT_EQ(*text, " Grüße \n\n");
}

}  // namespace
}  // namespace kelmora::native::bridge

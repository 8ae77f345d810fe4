// Every error code of the accessibility bridge, each produced in a process of its own (the
// probe) by its platform switch: set-up errors stored for the process persist after the switch
// is off again, the others do not.
#include <gtest/gtest.h>

#include <filesystem>

#include "accessibility_fixture.hpp"
#include "env/settings.hpp"
#include "text/json.hpp"

namespace kelmora::native::accessibility {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kNoRoot =
    "No application accessibility root returned for simulator. The simulator may be between lifecycle states or hidden "
    "by a fullscreen dialog.";

// Each test gives the probe a mode name and compares the JSON lines it prints. Two equal error
// lines mean the failure was kept for the life of that process or still applies; an error followed
// by ok_line() means the second attempt succeeded.
class SetupErrorsTest : public testing::AccessibilityDeviceTest {
 protected:
  //! The probe's lines for `which`, run against `udid` (the booted device by default).
  std::vector<Json> probe(const std::string& which, std::optional<std::string> udid = std::nullopt,
                          std::string* stderr_text = nullptr) {
    auto ran = kelmora::process::run(std::string(KELMORA_TEST_BIN) + "/kelmora-ax-probe", {which, udid.value_or(udid_)});
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A
    // probe that ran but failed still has its lines read, so the caller's comparison shows what it
    // printed.
    EXPECT_TRUE(ran.ok() && ran->success()) << (ran.ok() ? ran->stderr_text : ran.error().to_string());
    std::vector<Json> lines;
    // Without a result there is nothing to read. The empty vector then fails the caller's
    // comparison too, and `stderr_text` keeps its old content.
    if (!ran.ok()) return lines;
    if (stderr_text) *stderr_text = ran->stderr_text;
    std::istringstream in(ran->stdout_text);
    for (std::string line; std::getline(in, line);) lines.push_back(kelmora::json::parse_nlohmann(line));
    return lines;
  }

  static Json ok_line() { return Json{{"labels", Json::array({"SpringBoard"})}, {"roots", 1}}; }
  static Json error_line(const std::string& text) { return Json{{"error", text}}; }
};

TEST_F(SetupErrorsTest, FrameworksThatDoNotOpenAreStored) {
  // Code 1: a platform root without CoreSimulator.
  fs::create_directories(dir_.path() / "empty-root");
  // The directory exists but is empty, so the framework is what is missing, not the root. The
  // expected message names the framework's usual path, without this root in front of it.
  env::set("KELMORA_PLATFORM_ROOT", (dir_.path() / "empty-root").string());
  const auto code1 = error_line(
      "Unable to load CoreSimulator from /Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator.");
  EXPECT_EQ(probe("plain"), (std::vector<Json>{code1, code1}));

  // Code 2: CoreSimulator present, AccessibilityPlatformTranslation absent.
  const auto partial = dir_.path() / "partial-root";
  // Kept relative, with no leading slash: joining an absolute path with operator/ would discard
  // the left side, and the copy would miss the partial root.
  const std::string core_simulator = "Library/Developer/PrivateFrameworks/CoreSimulator.framework/CoreSimulator";
  // copy_file does not create missing directories, so the parent has to exist first.
  fs::create_directories((partial / core_simulator).parent_path());
  fs::copy_file(fs::path(KELMORA_TEST_OVERLAY) / core_simulator, partial / core_simulator);
  env::set("KELMORA_PLATFORM_ROOT", partial.string());
  const auto code2 = error_line(
      "Unable to load AccessibilityPlatformTranslation from "
      "/System/Library/PrivateFrameworks/AccessibilityPlatformTranslation.framework/AccessibilityPlatformTranslation.");
  EXPECT_EQ(probe("plain"), (std::vector<Json>{code2, code2}));
}

// In each mode the second line is a good read, so none of these failures may be stored for the
// process.
TEST_F(SetupErrorsTest, CoreSimulatorFailuresAreTriedAgain) {
  EXPECT_EQ(probe("no-service-context"),
            (std::vector<Json>{error_line("CoreSimulator did not expose SimServiceContext."), ok_line()}));
  auto code4 = probe("context-fails");
  // The size is asserted before the lines are indexed, since a probe that did not run returns
  // none.
  ASSERT_EQ(code4.size(), 2u);
  // The start and end of the message are checked separately, because the developer directory
  // between them depends on the machine.
  EXPECT_TRUE(code4[0]["error"].get<std::string>().starts_with("Unable to create a CoreSimulator service context for /"))
      << code4[0];
  EXPECT_TRUE(code4[0]["error"].get<std::string>().ends_with("Contents/Developer.")) << code4[0];
  EXPECT_EQ(code4[1], ok_line());
  // The framework's own error is passed through instead.
  EXPECT_EQ(probe("context-error"),
            (std::vector<Json>{error_line("Failed to initialize simulator device set."), ok_line()}));
  EXPECT_EQ(probe("no-device-set"),
            (std::vector<Json>{error_line("Unable to access the default CoreSimulator device set."), ok_line()}));
}

TEST_F(SetupErrorsTest, DevicesThatAreUnknownOrNotBooted) {
  const auto code6 = error_line("Unable to locate simulator 00000000-AAAA-4BBB-8CCC-000000000000 inside the "
                                "CoreSimulator device set.");
  EXPECT_EQ(probe("plain", "00000000-AAAA-4BBB-8CCC-000000000000"), (std::vector<Json>{code6, code6}));

  // A real device is created and never booted here, so its udid can be found and its state is what
  // the error reports. Type and runtime come from the catalog, so the pair fits together.
  auto catalog = platform::coresim::load_device_catalog();
  ASSERT_TRUE(catalog.ok());
  const auto* type = catalog->device_type(device_type_);
  auto created = set().create("Shut Down", *type, *catalog->runtime_for_family(type->family));
  ASSERT_TRUE(created.ok());
  const auto code7 = error_line("Cannot inspect accessibility for " + created->udid + " because it is not booted.");
  EXPECT_EQ(probe("plain", created->udid), (std::vector<Json>{code7, code7}));
}

TEST_F(SetupErrorsTest, TranslatorSetUpFailuresAreStored) {
  const auto code8 = error_line("AccessibilityPlatformTranslation did not expose AXPTranslator.sharedInstance.");
  EXPECT_EQ(probe("no-shared-instance"), (std::vector<Json>{code8, code8}));
  const auto code12 = error_line("AXPTranslator did not expose setBridgeTokenDelegate:.");
  EXPECT_EQ(probe("no-bridge-token-delegate"), (std::vector<Json>{code12, code12}));
  // Unlike the two failures above, a missing translator class is not kept: the second attempt
  // reads the tree.
  EXPECT_EQ(probe("no-translator-class"),
            (std::vector<Json>{error_line("AccessibilityPlatformTranslation did not expose AXPTranslator."), ok_line()}));
}

TEST_F(SetupErrorsTest, RootsThatCannotBeFoundOrTranslated) {
  EXPECT_EQ(probe("no-root"), (std::vector<Json>{error_line(kNoRoot), ok_line()}));
  EXPECT_EQ(probe("no-element"),
            (std::vector<Json>{error_line("Unable to create a macOS accessibility platform element from the simulator "
                                          "translation object."),
                               ok_line()}));
}

// These modes print one line, with the number of native calls and the time taken. The mismatch
// error leads to a second call after the pause, while a different error is reported after a single
// call. The time has a lower bound alone, since a busy machine can only make it longer.
TEST_F(SetupErrorsTest, MismatchIsReadOnceMoreAfter250Milliseconds) {
  auto mismatch = probe("mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0]["error"], "CoreSimulator.framework was changed while the process was running");
  EXPECT_EQ(mismatch[0]["nativeCalls"], 2);
  EXPECT_GE(mismatch[0]["elapsedMs"].get<int>(), 250);
  auto other = probe("other-error");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0]["error"], "CoreSimulator refused the connection");
  EXPECT_EQ(other[0]["nativeCalls"], 1);
}

TEST_F(SetupErrorsTest, DebugLogOnStandardError) {
  std::string log;
  // The leading space is deliberate input: the value must still switch the log on.
  env::set("KELMORA_AX_DEBUG", " yes");
  EXPECT_EQ(probe("plain", std::nullopt, &log), (std::vector<Json>{ok_line(), ok_line()}));
  // The checks stop before the token and pid values, which differ between runs.
  EXPECT_NE(log.find("[kelmora-ax] using generated accessibility token "), std::string::npos) << log;
  EXPECT_NE(log.find("[kelmora-ax] callback token="), std::string::npos);
  EXPECT_NE(log.find("[kelmora-ax] root recovery selected primary pid="), std::string::npos);
  env::set("KELMORA_AX_DEBUG", "no");
  // The probe's output replaces the earlier log text, so the comparison with "" covers this run
  // alone and would also catch output that is not from the debug log.
  probe("plain", std::nullopt, &log);
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace kelmora::native::accessibility

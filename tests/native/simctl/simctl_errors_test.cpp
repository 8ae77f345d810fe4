// The "KelMora.Simctl" and "KelMora.ProcessRunner" errors of the listing, produced by the
// simctl stand-in's fault switches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "native/simctl/simctl.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"
#include "text/json.hpp"

namespace kelmora::native::simctl {
namespace {

class SimctlErrorsTest : public ::testing::Test {
 protected:
  SimctlErrorsTest()
      : settings_({{"PATH", "/usr/bin:/bin"},
                   {"KELMORA_PLATFORM_ROOT", KELMORA_TEST_OVERLAY},
                   {"KELMORA_DEVICE_SET", dir_.path().string()},
                   {"TMPDIR", dir_.path().string()}}) {}

  // Each call overwrites the file, so only the latest verb has a fault. The inner pair of verb and
  // entry becomes an object with one key, such as {"list": {"status": 2}}.
  void fault(const char* verb, nlohmann::json entry) {
    std::ofstream(dir_.path() / "simctl-faults.json") << kelmora::json::dump(nlohmann::json{{verb, entry}});
  }

  testing::TempDir dir_;
  testing::ScopedSettings settings_;
};

// The baseline for the failures below: with no fault written, an empty device set is a success
// with no records.
TEST_F(SimctlErrorsTest, ListingSucceedsAgainstTheStandIn) {
  auto list = ZRPSimctl().listSimulatorsWithError();
  ASSERT_TRUE(list.ok()) << list.error().description;
  EXPECT_TRUE(list->empty());
}

TEST_F(SimctlErrorsTest, ListingFailures) {
  // The tool's exit status is not the error code: status 2 still gives code 1. Standard error is
  // passed on with its newline, and a fixed text stands in when there is none. Output of "[]" is
  // valid JSON but not an object, hence code 2.
  struct Case {
    nlohmann::json fault;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {{{"status", 1}, {"stderr", "An error was encountered processing the command.\n"}}, 1,
       "An error was encountered processing the command.\n"},
      {{{"status", 2}}, 1, "simctl list failed"},
      {{{"status", 0}, {"stdout", "[]"}}, 2, "Unable to parse simctl JSON output."},
  };
  for (const auto& c : cases) {
    fault("list", c.fault);
    auto list = ZRPSimctl().listSimulatorsWithError();
    ASSERT_FALSE(list.ok()) << kelmora::json::dump(c.fault);
    EXPECT_EQ(list.error().domain, kSimctlDomain);
    EXPECT_EQ(list.error().code, c.code);
    EXPECT_EQ(list.error().description, c.message);
  }
}

TEST_F(SimctlErrorsTest, HungListingIsKilledAtItsLimit) {
  fault("list", {{"hang", true}});
  // The limit is in seconds and the message shows whole ones, so 0.3 reads as 1s. A timeout shares
  // code 1 with the other failed listings, and only the description tells them apart.
  auto list = ZRPSimctl().listSimulatorsWithError(0.3);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().code, 1);
  EXPECT_EQ(list.error().description, "xcrun simctl list --json timed out after 1s.");
}

TEST_F(SimctlErrorsTest, UnknownSimulatorIsCode3) {
  auto record = ZRPSimctl().simulatorWithUDID("NOPE");
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().code, 3);
  EXPECT_EQ(record.error().description, "Unknown simulator NOPE");
}

TEST_F(SimctlErrorsTest, MissingToolIsTheRunnersError) {
  // Overrides the fixture's platform root with a directory that holds no tool. Being local, it
  // ends before the fixture's own settings do.
  testing::ScopedSettings no_overlay({{"KELMORA_PLATFORM_ROOT", dir_.path().string()}, {"TMPDIR", dir_.path().string()}});
  auto list = ZRPSimctl().listSimulatorsWithError();
  ASSERT_FALSE(list.ok());
  // The domain must be checked along with the code, as the launch failure keeps the process
  // runner's domain and numbering.
  EXPECT_EQ(list.error().domain, process::kProcessRunnerDomain);
  EXPECT_EQ(list.error().code, 4);
  EXPECT_EQ(list.error().description, "Failed to launch /usr/bin/xcrun: No such file or directory");
}

TEST(SimctlFailureRule, StatusAndStandardError) {
  using process::ZRPProcessResult;
  // With status 0 the result passes through, and the code and fallback message given by the caller
  // go unused.
  auto ok = ZRPSimctl::checked(ZRPProcessResult(0, "out", ""), 5, "Unable to shut down simulator.");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->stdoutString(), "out");
  auto with_text = ZRPSimctl::checked(ZRPProcessResult(1, "", " text\n"), 5, "Unable to shut down simulator.");
  EXPECT_EQ(with_text.error().description, " text\n");  // untrimmed
  auto without = ZRPSimctl::checked(ZRPProcessResult(1, "", ""), 5, "Unable to shut down simulator.");
  EXPECT_EQ(without.error().code, 5);
  EXPECT_EQ(without.error().description, "Unable to shut down simulator.");
}

}  // namespace
}  // namespace kelmora::native::simctl

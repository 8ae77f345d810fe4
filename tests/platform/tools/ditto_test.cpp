// The archive copier stand-in: archives made here with libarchive, extracted as the install
// path runs it. A member that would land outside the destination refuses the whole archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixtures.hpp"
#include "process/run.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::platform::tools {
namespace {

namespace fs = std::filesystem;
using kelmora::testing::ZipMember;

class DittoTest : public ::testing::Test {
 protected:
  // Replaces the archive with one made of these members and unpacks it. A ditto that cannot be
  // started is reported here as a test failure, and the caller gets a default Output.
  process::Output extract(const std::vector<ZipMember>& members) {
    kelmora::testing::write_zip(archive_, members);
    auto ran = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/ditto",
                            {"-x", "-k", archive_.string(), destination_.string()});
    EXPECT_TRUE(ran.ok());
    return ran.ok() ? *ran : process::Output{};
  }

  // Declared before the two paths, whose initializers use it.
  kelmora::testing::TempDir dir_;
  fs::path archive_ = dir_.path() / "app.ipa";
  // Neither "box" nor "out" exists yet, so ditto must create both. The extra level gives climbing
  // members a place inside the temporary directory to land, where the tests can look for them.
  fs::path destination_ = dir_.path() / "box" / "out";
};

TEST_F(DittoTest, ExtractsFilesDirectoriesAndInnerLinks) {
  auto out = extract({{"Payload/", "", ""},
                      {"Payload/A.app/", "", ""},
                      {"Payload/A.app/Info.plist", "<plist/>", ""},
                      {"Payload/A.app/Current", "", "Info.plist"},
                      {"Payload/A.app/Up", "", "../A.app/Info.plist"}});
  ASSERT_EQ(out.status, 0) << out.stderr_text;
  std::ifstream in(destination_ / "Payload/A.app/Info.plist");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "<plist/>");
  EXPECT_EQ(fs::read_symlink(destination_ / "Payload/A.app/Current"), "Info.plist");
}

TEST_F(DittoTest, RefusesMembersThatLeaveTheDestination) {
  // The chain needs real link resolution to be caught. Read as text, "up/../.." from Payload ends
  // at the destination itself. But "up" already leads to the destination, so the two ".." that
  // follow end two levels above it.
  struct Case {
    const char* what;
    std::vector<ZipMember> members;
  } cases[] = {
      {"absolute path", {{"Payload/", "", ""}, {"/tmp/kelmora-ditto-absolute", "x", ""}}},
      {"dot-dot component", {{"Payload/", "", ""}, {"Payload/../../escaped", "x", ""}}},
      {"link to an absolute path", {{"Payload/", "", ""}, {"Payload/etc", "", "/etc"}}},
      {"link climbing out", {{"Payload/", "", ""}, {"Payload/up", "", "../../outside"}}},
      {"file through an escaping link", {{"Payload/up", "", "../.."}, {"Payload/up/escaped", "x", ""}}},
      {"chain of links climbing out",
       {{"Payload/", "", ""}, {"Payload/up", "", ".."}, {"Payload/escaped", "", "up/../.."}}},
  };
  for (const auto& c : cases) {
    // Clears the last case's result, so the check for a missing destination speaks for this case
    // alone.
    fs::remove_all(dir_.path() / "box");
    auto out = extract(c.members);
    EXPECT_NE(out.status, 0) << c.what;
    EXPECT_NE(out.stderr_text.find("refusing to extract"), std::string::npos) << c.what << ": " << out.stderr_text;
    EXPECT_FALSE(fs::exists(destination_)) << c.what << ": nothing is written";
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped")) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path() / "box" / "escaped")) << c.what;
  }
  // This path lies outside the temporary directory, so a file left there by anything else also
  // fails the check.
  EXPECT_FALSE(fs::exists("/tmp/kelmora-ditto-absolute"));
}

TEST_F(DittoTest, UsageAndUnreadableArchives) {
  auto usage = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/ditto", {"-c", "a", "b"});
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->status, 1);
  // The temporary stream closes at the end of this statement, so the text is on disk before ditto
  // runs.
  std::ofstream(archive_) << "not an archive";
  auto ran = process::run(std::string(KELMORA_TEST_OVERLAY) + "/usr/bin/ditto",
                          {"-x", "-k", archive_.string(), destination_.string()});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->status, 1);
  EXPECT_FALSE(ran->stderr_text.empty());
}

}  // namespace
}  // namespace kelmora::platform::tools

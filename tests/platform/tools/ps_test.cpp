// The overlay's ps answers as the host's own: the listing of rising process ids it asks in quick
// mode, and everything else passed through.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process/run.hpp"

namespace kelmora::platform::tools {
namespace {

TEST(PsWrapper, AnswersAsTheHostPs) {
  const std::string self = std::to_string(::getpid()), parent = std::to_string(::getppid());
  const std::vector<std::vector<std::string>> cases = {
      {"-p", self, "-o", "command="},
      {"-p", parent, "-o", "pid,ppid,user,comm"},
      {"-p", "999999999", "-o", "command="},  // no such process
      {"-p", "1," + self + ",999999999", "-o", "pid=,command="},  // rising ids, one not running
      {"-p", self + ",1", "-o", "pid="},                          // ids that do not rise
      {"-p", "1,1", "-o", "pid="},
      {"-p", "0," + self, "-o", "pid="},  // an id out of range
      {"-p", "999999998,999999999", "-o", "pid="},
      {"-p", self, "-o", "pid=", "-o", "comm="},
      {"-p", "12x", "-o", "pid="},
  };
  for (const auto& args : cases) {
    auto overlay = process::run(std::string(KELMORA_TEST_OVERLAY) + "/bin/ps", args);
    auto host = process::run("/bin/ps", args);
    ASSERT_TRUE(overlay.ok() && host.ok());
    const std::string what = ::testing::PrintToString(args);
    EXPECT_EQ(overlay->status, host->status) << what;
    EXPECT_EQ(overlay->stdout_text, host->stdout_text) << what;
    EXPECT_EQ(overlay->stderr_text, host->stderr_text) << what;
  }
}

}  // namespace
}  // namespace kelmora::platform::tools

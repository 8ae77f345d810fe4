/*
 * Runs real system programs through the process runner and checks their status, captured output,
 * time limits, standard input and launch errors. The fixture points TMPDIR at a private directory,
 * where each run puts its output files, and requires that directory to be empty after every
 * fixture test. Scripts go through shell(), which expects the run itself to succeed; tests that
 * look at a launch error call the runner directly. Some cases read /proc and so need Linux.
 */
#include "native/process/process_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>

#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::native::process {
namespace {

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // `settings_` uses the path of `tmp_`, so `tmp_` must stay declared first: members are built in
  // declaration order. The fixed PATH makes the scripts find the same tools whatever the caller's
  // environment.
  ProcessRunnerTest() : settings_({{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp_.path().string()}}) {}

  //! Runs `script` with /bin/sh -c.
  static ZRPProcessResult shell(const std::string& script, std::optional<std::string> input = std::nullopt,
                                double timeout = 0, int signal = 15) {
    auto result = ZRPProcessRunner::run("/bin/sh", {"-c", script}, input, timeout, signal);
    EXPECT_TRUE(result.ok()) << result.error().description;
    // Status -1 with no output stands for a run that never started, so the caller's own checks
    // fail instead of reading a missing result.
    return result.ok() ? *result : ZRPProcessResult(-1, "", "");
  }

  void TearDown() override {
    // Every run removes its output files.
    EXPECT_TRUE(std::filesystem::is_empty(tmp_.path()));
  }

  testing::TempDir tmp_;
  testing::ScopedSettings settings_;
};

TEST_F(ProcessRunnerTest, ExitStatusesAndOutput) {
  // A child ended by a signal reports 128 plus the signal number: 128 + 9 = 137 and 128 + 15 =
  // 143. `$$` is the shell's own process id, so the shell kills itself.
  struct Case {
    std::string script;
    int status;
    std::string out, err;
  } cases[] = {
      {"printf out; printf err >&2", 0, "out", "err"},
      {"exit 3", 3, "", ""},
      {"kill -KILL $$", 137, "", ""},
      {"kill -TERM $$", 143, "", ""},
  };
  for (const auto& c : cases) {
    auto r = shell(c.script);
    EXPECT_EQ(r.terminationStatus(), c.status) << c.script;
    EXPECT_EQ(r.stdoutString(), c.out) << c.script;
    EXPECT_EQ(r.stderrString(), c.err) << c.script;
    EXPECT_FALSE(r.waitError());
  }
}

TEST_F(ProcessRunnerTest, TimeOutKillsWithStatus124AndTheMessage) {
  auto r = ZRPProcessRunner::run("/bin/sleep", {"5"}, std::nullopt, 0.2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->terminationStatus(), kTimedOutStatus);
  // The limit is rounded up to whole seconds in the message: 0.2 reads as 1s, and 1.5 below as 2s.
  EXPECT_EQ(r->stderrString(), "sleep 5 timed out after 1s.");

  auto written = shell("printf partial >&2; exec sleep 5", std::nullopt, 1.5);
  EXPECT_EQ(written.terminationStatus(), 124);
  // What the child wrote is kept, and the message follows on a new line. With nothing written, as
  // in the first run, there is no leading newline.
  EXPECT_EQ(written.stderrString(), "partial\nsh -c printf partial >&2; exec sleep 5 timed out after 2s.");
}

TEST_F(ProcessRunnerTest, ChildIgnoringTheFirstSignalIsKilledAfterTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  // An ignored signal stays ignored across exec, so sleep itself ignores TERM and only the later
  // kill can end it.
  auto r = shell("trap '' TERM; printf ready; exec sleep 30", std::nullopt, 0.2);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.terminationStatus(), 124);
  EXPECT_EQ(r.stdoutString(), "ready");
  EXPECT_GE(elapsed, std::chrono::milliseconds(2200));   // the deadline plus the 2 s grace
  EXPECT_LT(elapsed, std::chrono::seconds(30));           // not the child's own end
}

TEST_F(ProcessRunnerTest, TimedOutChildIsReapedAndLeavesNoDescriptor) {
  // Listing the directory opens a descriptor of its own, but it is counted both before and after
  // and so cancels out.
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = open_descriptors();
  const auto pid_file = tmp_.path() / "child.pid";
  // exec keeps the process id, so the file names the very process the runner has to kill and reap.
  auto r = shell("echo $$ > " + pid_file.string() + "; exec sleep 30", std::nullopt, 0.3);
  EXPECT_EQ(r.terminationStatus(), 124);
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  // The test's own file must go too, or the empty-directory check in TearDown fails.
  std::filesystem::remove(pid_file);
  ASSERT_GT(pid, 0);
  // Gone, not a zombie: a zombie still answers signal 0.
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(ProcessRunnerTest, NoLimitForZeroNegativeOrNaN) {
  for (double limit : {0.0, -1.0, std::nan("")}) {
    // The child runs for 0.3 s, so a limit of zero or below taken literally would end it before it
    // prints.
    auto r = shell("sleep 0.3; printf done", std::nullopt, limit);
    EXPECT_EQ(r.terminationStatus(), 0) << limit;
    EXPECT_EQ(r.stdoutString(), "done");
  }
}

TEST_F(ProcessRunnerTest, StandardInput) {
  // The explicit length of 9 keeps the NUL byte and the `x` after it; without it the string would
  // stop at the NUL.
  EXPECT_EQ(shell("cat", std::string("h\xc3\xa9llo\n\0x", 9)).stdoutData(), std::string("h\xc3\xa9llo\n\0x", 9));
  std::string big(4 << 20, 'z');  // more than a pipe holds
  EXPECT_EQ(shell("wc -c", big).stdoutString(), std::to_string(big.size()) + "\n");
  // None and empty input both read end-of-file at once.
  EXPECT_EQ(shell("wc -c").stdoutString(), "0\n");
  EXPECT_EQ(shell("wc -c", std::string()).stdoutString(), "0\n");
  // Input the child never reads: the run still ends with the child's status.
  EXPECT_EQ(shell("exit 4", big).terminationStatus(), 4);
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheChildUnchanged) {
  // printf repeats its format for each argument, so every argument ends in its own `|`. A shell in
  // between would have split or expanded some of them.
  auto r = ZRPProcessRunner::run("/usr/bin/printf", {"%s|", "a b", "'q'", "$(id)", "; rm -rf x", "-n"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stdoutString(), "a b|'q'|$(id)|; rm -rf x|-n|");
}

TEST_F(ProcessRunnerTest, OutputThatIsNotUtf8HasNoText) {
  auto r = shell("printf '\\377\\376'");
  // The raw bytes stay available even though the text form is empty.
  EXPECT_EQ(r.stdoutData(), "\xff\xfe");
  EXPECT_EQ(r.stdoutString(), "");
}

TEST_F(ProcessRunnerTest, MissingLaunchPathIsCode4) {
  auto r = ZRPProcessRunner::run("/nonexistent/tool", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain, kProcessRunnerDomain);
  EXPECT_EQ(r.error().code, 4);
  EXPECT_EQ(r.error().description, "Failed to launch /nonexistent/tool: No such file or directory");
}

TEST_F(ProcessRunnerTest, UnusableTemporaryDirectoryIsCode7) {
  // Overrides the fixture's TMPDIR for this test with a directory that is never created.
  testing::ScopedSettings missing({{"TMPDIR", (tmp_.path() / "absent").string()}});
  auto r = ZRPProcessRunner::run("/bin/true", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 7);
  EXPECT_EQ(r.error().description, "Failed to create temporary output file: No such file or directory");
}

TEST_F(ProcessRunnerTest, ChildInheritsNoOtherDescriptor) {
  // A descriptor of this process without close-on-exec (as another run's pipe would be).
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // ls gets the lowest free descriptor for the directory, which is 3 only if neither the pipe
  // above nor one of the runner's own reached the child.
  auto r = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '", std::string("in"));
  ::close(fds[0]);
  ::close(fds[1]);
  // 0-2 and the descriptor ls opens to read the directory.
  EXPECT_EQ(r.stdoutString(), "0 1 2 3 ");
}

TEST(CommandDescription, LastPathComponentAndArguments) {
  EXPECT_EQ(ZRPCommandDescription("/usr/bin/xcrun", {"simctl", "list", "--json"}), "xcrun simctl list --json");
  EXPECT_EQ(ZRPCommandDescription("tool", {}), "tool");
  EXPECT_EQ(ZRPProcessRunnerError(1, "").description, "Process failed.");
}

}  // namespace
}  // namespace kelmora::native::process

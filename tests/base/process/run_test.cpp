/*
 * Runs real programs, often through /bin/sh, to pin down what run and run_bounded report about
 * exit status, output, input, environment and limits. The two differ at a limit: run turns a
 * time-out or too much output into an error, while run_bounded still returns what was captured,
 * with timed_out or output_cut set. Tests that expect a kill have the script write a process id to
 * a file in a TempDir, then probe that id to see whether the process is gone.
 */
#include "process/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>

#include "env/settings.hpp"
#include "error/error.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::process {
namespace {

using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::HasError;
using testing::IsOkAndHolds;

error::Result<Output> shell(const std::string& script, const RunOptions& options = {}) {
  return run("/bin/sh", {"-c", script}, options);
}

TEST(RunProgram, ExitStatus) {
  struct Case {
    std::string script;
    int status;
  };
  // In the last two rows the shell signals itself through $$. The status is then 128 plus the
  // signal number, 137 for KILL and 143 for TERM, and does not count as success.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    auto out = shell(c.script);
    ASSERT_THAT(out, testing::IsOk()) << c.script;
    EXPECT_EQ(out->status, c.status) << c.script;
    EXPECT_EQ(out->success(), c.status == 0) << c.script;
  }
}

TEST(RunProgram, CapturesStandardOutputAndErrorApart) {
  auto out = shell("printf 'to out'; printf 'to err' >&2; printf ' more'");
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_EQ(out->stdout_text, "to out more");
  EXPECT_EQ(out->stderr_text, "to err");
}

TEST(RunProgram, LargeOutputOnBothStreamsAndLargeInputDoNotStall) {
  // Each stream holds more than a pipe buffer, so the run must read both while it writes.
  std::string input(1 << 20, 'i');
  RunOptions options;
  options.stdin_text = input;
  // head fills standard error before cat reads any input. A runner that wrote all its input first,
  // or drained one stream before the other, would deadlock with the child.
  auto out = shell("/usr/bin/head -c 300000 /dev/zero >&2; /bin/cat", options);
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->stdout_text, input);
  EXPECT_EQ(out->stderr_text.size(), 300000u);
}

TEST(RunProgram, StandardInputEndsWhenNoneIsGiven) {
  // cat ends only at end of input, so an inherited or open standard input would hang this test.
  auto out = run("/bin/cat", {});
  EXPECT_THAT(out, IsOkAndHolds(Field(&Output::stdout_text, "")));
}

TEST(RunProgram, ArgumentsReachTheProgramUnchanged) {
  // The word after the script becomes $0, and the four after it become "$@". The brackets make the
  // empty argument visible, and a second shell in between would have expanded $HOME and the star.
  auto out = run("/bin/sh", {"-c", "printf '[%s]' \"$@\"", "sh", "two words", "$HOME", "", "*"});
  EXPECT_THAT(out, IsOkAndHolds(Field(&Output::stdout_text, "[two words][$HOME][][*]")));
}

TEST(RunProgram, ChildEnvironmentIsTheSettingsStore) {
  ::setenv("KELMORA_ONLY_IN_PROCESS_ENVIRONMENT", "leaked", 1);
  testing::ScopedSettings settings({{"KELMORA_PROBE", "from the store"}, {"OTHER", "x y"}});
  // The form ${NAME-unset} prints its fallback only when the variable is absent, so an empty value
  // would show up as a different result.
  auto out = shell("printf '%s|%s|%s' \"$KELMORA_PROBE\" \"$OTHER\" \"${KELMORA_ONLY_IN_PROCESS_ENVIRONMENT-unset}\"");
  ::unsetenv("KELMORA_ONLY_IN_PROCESS_ENVIRONMENT");
  EXPECT_THAT(out, IsOkAndHolds(Field(&Output::stdout_text, "from the store|x y|unset")));
}

TEST(RunProgram, EnvironmentOverridesSetAndRemoveSettingsForTheChildOnly) {
  testing::ScopedSettings settings({{"KELMORA_KEPT", "kept"}, {"KELMORA_GONE", "there"}, {"KELMORA_CHANGED", "old"}});
  RunOptions options;
  // A value replaces or adds a variable, and nullopt removes it. The kept variable is not listed
  // here and passes through from the store.
  options.environment = {{"KELMORA_CHANGED", "new"}, {"KELMORA_GONE", std::nullopt}, {"KELMORA_ADDED", "added"}};
  auto out = shell("printf '%s|%s|%s|%s' \"$KELMORA_KEPT\" \"$KELMORA_CHANGED\" \"${KELMORA_GONE-unset}\" \"$KELMORA_ADDED\"",
                   options);
  EXPECT_THAT(out, IsOkAndHolds(Field(&Output::stdout_text, "kept|new|unset|added")));
  // The overrides went to the child alone; the store still has the old value.
  EXPECT_EQ(env::get("KELMORA_CHANGED"), "old");
}

TEST(RunProgram, InputLeftUnreadByAnExitedChildRaisesNoSignalInTheCaller) {
  // SIGPIPE at its default here: a write to the gone child's pipe would end this test program.
  auto previous = ::signal(SIGPIPE, SIG_DFL);
  RunOptions options;
  options.stdin_text = std::string(1 << 20, 'i');
  // Whether the child exits before or during the write is a matter of timing, so the run is
  // repeated to meet both cases.
  for (int i = 0; i < 20; ++i) EXPECT_THAT(shell("exit 0", options), IsOkAndHolds(Field(&Output::status, 0)));
  ::signal(SIGPIPE, previous);
}

TEST(RunProgram, BoundedRunReportsInputTheChildRefused) {
  RunOptions options;
  options.stdin_text = std::string(1 << 20, 'i');  // more than a pipe holds: some write meets the closed end
  // The shell closes its standard input before it prints, so the 1 MiB of input has no reader
  // left. The run still succeeds, and the failed write is reported apart in stdin_error.
  auto refused = run_bounded("/bin/sh", {"-c", "exec 0<&-; printf out"}, options);
  ASSERT_THAT(refused, testing::IsOk());
  EXPECT_EQ(refused->stdin_error, EPIPE);
  EXPECT_EQ(refused->output.stdout_text, "out");
  EXPECT_EQ(refused->output.status, 0);

  options.stdin_text = "all of it";
  auto taken = run_bounded("/bin/cat", {}, options);
  ASSERT_THAT(taken, testing::IsOk());
  EXPECT_EQ(taken->stdin_error, 0);
  EXPECT_EQ(taken->output.stdout_text, "all of it");
}

TEST(RunProgram, ArgumentHoldingNulIsRefusedNotCut) {
  using namespace std::string_literals;
  const std::string invalid = error::system_error(EINVAL).to_string();
  // The s suffix keeps the bytes after the NUL in the string. Passed on as a C string, the
  // argument would end at "cut" and echo would run with the wrong text.
  EXPECT_THAT(run("/bin/echo", {"kept", "cut\0here"s}), HasError("start /bin/echo: " + invalid));
  EXPECT_THAT(run("/bin/echo\0x"s, {}), HasError(HasSubstr(invalid)));
}

TEST(RunProgram, TimeLimitTooLargeForTheClockIsNoLimit) {
  RunOptions options;
  // Adding this to the current time would overflow the clock's range, and a deadline that wrapped
  // into the past would kill the child at once.
  options.timeout = std::chrono::milliseconds::max();
  EXPECT_THAT(shell("printf done", options), IsOkAndHolds(Field(&Output::stdout_text, "done")));
}

TEST(RunProgram, NoDescriptorBeyondTheStandardOnesIsInherited) {
  // Without the flag this descriptor survives an exec unless the runner closes it, which is what
  // the script looks for.
  int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(inheritable, 3);
  std::string fd = std::to_string(inheritable);
  // The script prints each number that is open in the shell itself. The final exit 0 hides the
  // failed test of the last number, which would otherwise become the status.
  auto out = shell("for n in 0 1 2 " + fd + "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; exit 0");
  ::close(inheritable);
  EXPECT_THAT(out, IsOkAndHolds(Field(&Output::stdout_text, "0 1 2 ")));
}

TEST(RunProgram, MissingProgramIsAnErrorNamingIt) {
  auto out = run("/nonexistent/kelmora-tool", {});
  EXPECT_THAT(out, HasError("start /nonexistent/kelmora-tool: " + error::system_error(ENOENT).to_string()));
}

TEST(RunProgram, SearchPathFindsABareNameOnPathOnly) {
  testing::TempDir dir;
  auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  auto tool = dir.write("bin/kelmora-probe-tool", "#!/bin/sh\necho found \"$1\"\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // A file of the same name in the working directory is never the one that runs.
  auto decoy = dir.write("kelmora-decoy-tool", "#!/bin/sh\necho decoy\n");
  std::filesystem::permissions(decoy, std::filesystem::perms::owner_all);
  std::filesystem::path saved_cwd = std::filesystem::current_path();
  // From here the decoy could be reached by its bare name, so its absence from the results shows
  // that the working directory is not searched.
  std::filesystem::current_path(dir.path());
  testing::ScopedSettings settings(env::Snapshot{{"PATH", bin.string()}});
  RunOptions options;
  options.search_path = true;
  auto found = run("kelmora-probe-tool", {"x"}, options);
  auto missing = run("kelmora-decoy-tool", {}, options);
  // PATH still holds the tool's folder, but without search_path a bare name is not looked up
  // there.
  auto unsearched = run("kelmora-probe-tool", {});
  std::filesystem::current_path(saved_cwd);
  ASSERT_THAT(found, testing::IsOk());
  EXPECT_EQ(found->stdout_text, "found x\n");
  EXPECT_THAT(missing, HasError("start kelmora-decoy-tool: " + error::system_error(ENOENT).to_string()));
  EXPECT_FALSE(unsearched.ok());
}

TEST(RunProgram, ChildPastItsTimeLimitIsKilledAndReaped) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "pid";
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process to be killed.
  auto out = shell("echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30", options);
  EXPECT_THAT(out, HasError("/bin/sh did not finish within 200 ms"));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Reaped, not a zombie: the process id is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Whether `pid` is gone (reaped, or never a child of ours that lingers as a zombie).
bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(RunBounded, ChildThatClosesItsOutputAndHangsIsKilledAtTheLimit) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "pid";
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  // The redirections close all three streams of sleep, so the runner sees end of output long
  // before the exit. The time limit must therefore also cover the wait that follows the reading.
  auto out = run_bounded("/bin/sh",
                         {"-c", "printf early; echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30 >&- 2>&- <&-"},
                         options);
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->output.stdout_text, "early");
  // The status is that of the kill, 128 + 9 = 137, and the text written before the hang is kept.
  EXPECT_EQ(out->output.status, 128 + SIGKILL);
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

TEST(RunBounded, OutputPastTheLimitStopsTheChildAtOnce) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "pid";
  RunOptions options;
  // Far longer than the limit on output needs, so that a run stopped by the clock would show as
  // timed_out.
  options.timeout = std::chrono::seconds(60);
  options.output_limit = 1000;
  // The yes in the background is a child of the shell, so a signal to the direct child alone would
  // leave it writing.
  options.own_process_group = true;
  // Writes without end on both streams; only the limit can stop it before the time-out.
  auto out = run_bounded("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; /usr/bin/yes >&2 & exec /usr/bin/yes"},
                         options);
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_TRUE(out->output_cut);
  EXPECT_FALSE(out->timed_out);
  // The limit covers both streams together, and the output is cut to exactly that size, however
  // the bytes fall between the two.
  EXPECT_EQ(out->output.stdout_text.size() + out->output.stderr_text.size(), 1000u);
  EXPECT_EQ(out->output.status, 128 + SIGKILL);
  const pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
  // With the same options, run gives no partial output, only an error that names the program and
  // the limit.
  EXPECT_THAT(run("/bin/sh", {"-c", "exec /usr/bin/yes"}, options), HasError("/bin/sh wrote more than 1000 bytes of output"));
}

TEST(RunBounded, OwnProcessGroupTakesWhatTheChildStartedWithIt) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "grandchild";
  RunOptions options;
  options.timeout = std::chrono::milliseconds(200);
  options.own_process_group = true;
  // The shell leaves a grandchild behind and waits on it.
  auto out = run_bounded("/bin/sh", {"-c", "/bin/sleep 30 & echo $! > '" + pid_file.string() + "'; wait"}, options);
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_TRUE(out->timed_out);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  // Killed with the group; whoever inherits it reaps it (or leaves a zombie, which is dead too).
  auto dead = [&] {
    if (process_gone(grandchild)) return true;
    // The file starts with the id, the name in brackets and the state. The name "(sleep)" holds no
    // space, so the third word is the state.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    return state == "Z";
  };
  // The grandchild is not ours to wait for, so its end is polled for: 500 rounds of 10 ms, about
  // five seconds at the longest.
  for (int i = 0; i < 500 && !dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dead());
}

TEST(RunBounded, ExitWithinTheLimitIsNoTimeOut) {
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  auto out = run_bounded("/bin/sh", {"-c", "printf x; exit 4"}, options);
  ASSERT_THAT(out, testing::IsOk());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->output.status, 4);
  EXPECT_EQ(out->output.stdout_text, "x");
}

TEST(RunProgram, ChildWithinItsTimeLimitFinishesNormally) {
  RunOptions options;
  options.timeout = std::chrono::seconds(30);
  EXPECT_THAT(shell("printf done", options), IsOkAndHolds(Field(&Output::stdout_text, "done")));
  // A nonzero exit status within the limit must not be mistaken for a time-out.
  EXPECT_THAT(shell("exit 1", options), Not(HasError(HasSubstr("did not finish"))));
}

}  // namespace
}  // namespace kelmora::process

/*
 * Covers the Child owner and the process state queries with live /bin/sleep and /bin/sh processes.
 * A Child holds one process id: wait or a move away leaves it at -1, and destroying or assigning
 * over a Child that still has a process kills and reaps that process. The sleepers run for 30
 * seconds, so they are still alive when a test acts on them.
 */
#include "process/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "process/spawn.hpp"
#include "support/result_matchers.hpp"

namespace kelmora::process {
namespace {

using testing::IsOk;

// Signal 0 delivers nothing and only looks the id up. A zombie still has its id, so ESRCH means
// the process was reaped, not merely that it died.
bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

Child sleeper() {
  auto child = Child::spawn_quiet("/bin/sleep", {"30"});
  EXPECT_THAT(child, IsOk());
  return std::move(child).value();
}

TEST(ProcessState, AnExitedChildIsAZombieUntilItIsReaped) {
  auto pid = spawn("/bin/sleep", {"30"}, SpawnOptions{});
  ASSERT_THAT(pid, IsOk());
  EXPECT_TRUE(running(*pid));
  EXPECT_FALSE(zombie(*pid));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  siginfo_t info{};
  // WNOWAIT blocks until the exit but leaves the zombie in place for the checks below; the later
  // waitpid removes it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOWAIT), 0);  // exited, not reaped
  EXPECT_TRUE(zombie(*pid));
  EXPECT_FALSE(running(*pid));
  ASSERT_EQ(::waitpid(*pid, nullptr, 0), *pid);
  EXPECT_FALSE(zombie(*pid));
  EXPECT_FALSE(running(*pid));
  // To kill, 0 and -1 mean groups of processes, so neither may count as a running one.
  EXPECT_FALSE(running(0));
  EXPECT_FALSE(running(-1));
}

TEST(ChildProcess, WaitGivesTheExitStatusOrTheSignal) {
  auto exits = Child::spawn_quiet("/bin/sh", {"-c", "exit 4"});
  ASSERT_THAT(exits, IsOk());
  EXPECT_EQ(exits->wait(), 4);
  EXPECT_EQ(exits->pid(), -1);
  EXPECT_EQ(exits->wait(), -1);  // nothing left to wait for

  Child killed = sleeper();
  killed.kill();
  // A death by signal is reported as in a shell: 128 + 9 = 137.
  EXPECT_EQ(killed.wait(), 128 + SIGKILL);
}

TEST(ChildProcess, StandardStreamsAreTheNullDevice) {
  Child child = sleeper();
  for (int fd : {0, 1, 2}) {
    auto link = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/fd/" + std::to_string(fd));
    EXPECT_EQ(link, "/dev/null") << "fd " << fd;
  }
}

TEST(ChildProcess, OwnerGoingKillsAndReapsTheChild) {
  pid_t pid;
  {
    Child child = sleeper();
    pid = child.pid();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(ChildProcess, MovesHandOverTheChild) {
  Child first = sleeper();
  pid_t first_pid = first.pid();
  Child moved(std::move(first));
  EXPECT_EQ(first.pid(), -1);
  EXPECT_EQ(moved.pid(), first_pid);

  // Assigning over an owned child stops that child first.
  Child second = sleeper();
  pid_t second_pid = second.pid();
  moved = std::move(second);
  EXPECT_TRUE(reaped(first_pid));
  EXPECT_EQ(moved.pid(), second_pid);
  EXPECT_EQ(second.pid(), -1);
  moved.kill();
  EXPECT_EQ(moved.wait(), 128 + SIGKILL);
  moved.kill();  // after the wait: no child, no signal
}

TEST(ChildProcess, MissingProgramIsAnError) {
  EXPECT_FALSE(Child::spawn_quiet("/nonexistent/kelmora-tool", {}).ok());
}

}  // namespace
}  // namespace kelmora::process

#include "runtime/child_run.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "runtime/blocking_pool.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::runtime {
namespace {

using namespace std::chrono_literals;

ChildRun run_and_wait(const std::shared_ptr<BlockingPool>& pool, std::string program, std::vector<std::string> args,
                      std::chrono::milliseconds timeout) {
  std::promise<ChildRun> result;
  run_child(pool, std::move(program), std::move(args), timeout, [&](ChildRun run) { result.set_value(std::move(run)); });
  return result.get_future().get();
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ChildRun, ExitGivesStatusAndOutput) {
  auto pool = std::make_shared<BlockingPool>();
  auto run = run_and_wait(pool, "/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, 10s);
  EXPECT_EQ(run.end, ChildRun::End::Exited);
  EXPECT_EQ(run.output.status, 3);
  EXPECT_EQ(run.output.stdout_text, "out");
  EXPECT_EQ(run.output.stderr_text, "err");
}

TEST(ChildRun, MissingToolIsNotStartedWithTheSystemsReason) {
  auto pool = std::make_shared<BlockingPool>();
  auto run = run_and_wait(pool, "/nonexistent/kelmora-tool", {}, 10s);
  EXPECT_EQ(run.end, ChildRun::End::NotStarted);
  EXPECT_EQ(run.start_error, "No such file or directory (os error 2)");
}

TEST(ChildRun, ToolWritingPastTheOutputLimitIsStoppedAsFailed) {
  auto pool = std::make_shared<BlockingPool>();
  run_and_wait(pool, "/bin/true", {}, 10s);  // the pool's worker exists before the count
  const auto before = open_descriptors();
  // Only the output limit ends this run before its time-out.
  auto run = run_and_wait(pool, "/usr/bin/yes", {}, 600s);
  EXPECT_EQ(run.end, ChildRun::End::TooMuchOutput);
  EXPECT_EQ(run.start_error, "it wrote more than 4194304 bytes of output");
  EXPECT_EQ(open_descriptors(), before);
}

TEST(ChildRun, HangingToolIsKilledAndReapedAtItsLimitLeavingNoDescriptors) {
  auto pool = std::make_shared<BlockingPool>();
  testing::TempDir dir;
  const auto pids = dir.path() / "pids";
  // A tool that hangs, and a helper it started that would outlive it.
  const std::string script = "/bin/sleep 30 & echo $$ $! > '" + pids.string() + "'; exec /bin/sleep 30";
  run_and_wait(pool, "/bin/true", {}, 10s);  // the pool's worker exists before the count
  const auto before = open_descriptors();
  const auto started = std::chrono::steady_clock::now();
  // The limit leaves the shell ample time to note the ids before it hangs.
  auto run = run_and_wait(pool, "/bin/sh", {"-c", script}, 1000ms);
  EXPECT_EQ(run.end, ChildRun::End::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(open_descriptors(), before);
  pid_t tool = 0, helper = 0;
  std::ifstream(pids) >> tool >> helper;
  ASSERT_GT(tool, 0);
  // The tool was our child: reaped, so its id is gone.
  EXPECT_EQ(::kill(tool, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The helper went with the tool's process group; it is no longer running.
  std::string state = "?";
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, name;
    if (!(stat >> pid >> name >> state) || state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state == "Z" || ::kill(helper, 0) == -1) << state;
}

TEST(ChildRun, PoolThatHasShutDownAnswersNotStarted) {
  auto pool = std::make_shared<BlockingPool>();
  pool->shutdown();
  auto run = run_and_wait(pool, "/bin/true", {}, 10s);
  EXPECT_EQ(run.end, ChildRun::End::NotStarted);
  EXPECT_FALSE(run.start_error.empty());
}

}  // namespace
}  // namespace kelmora::runtime

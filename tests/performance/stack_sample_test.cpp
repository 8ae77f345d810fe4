/*
 * Drives sample_stack with a scripted tool and checks the result, the tool's arguments and
 * timeout, and what stays on disk. Samples go through SampleRun, whose scripted tool writes the
 * given report to the path it receives and then ends as the test asks, so content and outcome vary
 * independently. The recorded calls and the report path are read afterwards from the same
 * SampleRun.
 */
#include "performance/stack_sample.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "scripted_tools.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::performance {
namespace {

using runtime::ChildRun;
using testing::exited;
using testing::ScriptedTools;
using testing::ToolCall;

// Holds one sample: a second call would overwrite calls and report_path. The temporary directory
// lives as long as the run, so a test can still check that it is empty after the sample.
struct SampleRun {
  kelmora::testing::TempDir temp;
  std::vector<ToolCall> calls;
  std::filesystem::path report_path;

  // Samples pid 42 with a tool that writes `report` to its file and ends with `end`.
  error::AppResult<StackSampleReport> sample(std::string report, ChildRun end, std::uint64_t seconds = 3, std::int32_t pid = 42) {
    ScriptedTools tools{[&, report, end](const ToolCall& call) {
      report_path = call.args.at(3);
      std::ofstream(report_path, std::ios::binary) << report;
      return end;
    }};
    std::optional<error::AppResult<StackSampleReport>> got;
    // The result is taken from got right after this call, so the callback has to run before
    // sample_stack returns.
    sample_stack(tools.tools(), pid, seconds, [&](auto result) { got.emplace(std::move(result)); }, temp.path());
    calls = *tools.calls;
    return std::move(*got);
  }
};

TEST(StackSample, RunsTheToolAndReturnsItsReport) {
  SampleRun run;
  const auto report = run.sample("Thread 1\n  main\n", exited(0, "", "  note\n"));
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->report, "Thread 1\n  main\n");
  EXPECT_EQ(report->stderr_text, "note");
  EXPECT_FALSE(report->truncated);
  EXPECT_EQ(report->seconds, 3u);
  ASSERT_EQ(run.calls.size(), 1u);
  EXPECT_EQ(run.calls[0].args[0], "42");
  EXPECT_EQ(run.calls[0].args[2], "-file");
  // The tool gets 20 seconds on top of the 3 it samples for.
  EXPECT_EQ(run.calls[0].timeout, std::chrono::milliseconds(23000));
  EXPECT_EQ(run.report_path.filename().string().rfind("kelmora-sample-42-", 0), 0u);
  // The report file and its private directory are gone.
  EXPECT_FALSE(std::filesystem::exists(run.report_path.parent_path()));
  EXPECT_TRUE(std::filesystem::is_empty(run.temp.path()));
}

TEST(StackSample, ClampsTheDuration) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {{0, "1"}, {1, "1"}, {30, "30"}, {120, "30"}};
  for (const auto& [requested, effective] : cases) {
    SampleRun run;
    ASSERT_TRUE(run.sample("", exited(0, ""), requested).ok());
    EXPECT_EQ(run.calls[0].args[1], effective);
  }
}

TEST(StackSample, CutsTheReportAtTheLimit) {
  SampleRun run;
  // 262143 ASCII bytes and a two-byte character across the limit.
  std::string big(262143, 'a');
  // The character fills offsets 262143 and 262144, so a cut after 262144 bytes keeps only its
  // first half. That half becomes U+FFFD, whose three bytes make the expected text 262146 bytes
  // long, slightly over the limit.
  big += "\xC3\xA9";
  big += std::string(300000 - big.size(), 'b');
  const auto report = run.sample(big, exited(0, ""));
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(report->truncated);
  EXPECT_EQ(report->report, std::string(262143, 'a') + "\xEF\xBF\xBD");
}

TEST(StackSample, ReportsFailures) {
  struct Case {
    ChildRun end;
    std::string message;
  };
  // The status is 137 here, yet the expected message names signal 9: the signal field decides the
  // wording.
  ChildRun killed = exited(128 + SIGKILL, "");
  killed.output.signal = SIGKILL;
  ChildRun aborted = exited(128 + SIGABRT, "");
  aborted.output.signal = SIGABRT;
  aborted.output.core_dumped = true;
  const std::vector<Case> cases = {
      {exited(3, "", "sample: cannot examine process\n"), "sample: cannot examine process"},
      {exited(3, ""), "sample exited with status exit status: 3"},
      {killed, "sample exited with status signal: 9 (SIGKILL)"},
      {aborted, "sample exited with status signal: 6 (SIGABRT) (core dumped)"},
      {testing::ended(ChildRun::End::TimedOut), "Timed out sampling process stacks."},
      {testing::ended(ChildRun::End::NotStarted, "No such file or directory"), "Unable to run sample: No such file or directory"},
  };
  for (const auto& c : cases) {
    SampleRun run;
    // The report is written even for the ends that mean failure, so the cleanup check has a file
    // to find.
    const auto report = run.sample("partial", c.end);
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), error::AppError::Kind::Native);
    EXPECT_EQ(report.error().message(), c.message);
    // Whatever the tool left is removed on every road.
    EXPECT_TRUE(std::filesystem::is_empty(run.temp.path())) << c.message;
  }
  // A negative pid is refused before the tool is called, hence the empty call list.
  SampleRun negative;
  const auto refused = negative.sample("", exited(0, ""), 3, -5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), error::AppError::Kind::BadRequest);
  EXPECT_EQ(refused.error().message(), "Process id must be positive.");
  EXPECT_TRUE(negative.calls.empty());
}

}  // namespace
}  // namespace kelmora::performance

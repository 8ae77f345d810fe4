/*
 * Checks how simulator log output becomes entries, how a bounded ring keeps them, and how a
 * registry runs one reader per device. Most registry tests pass in a start function that returns a
 * pipe instead of the real tool, so the test decides what the reader sees and when the output
 * ends. ensure_started starts a child, its reader pushes parsed lines into a LogStreamState, and
 * snapshot reads them back. Closing the last write end is what lets a reader finish, so tests must
 * do that before waiting for an idle stream.
 */
#include "logs/log_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "process/spawn.hpp"

namespace kelmora::logs {
namespace {

using Json = nlohmann::json;

// --- Lines into entries -------------------------------------------------------------------

struct ParseCase {
  const char* name;
  std::string line;
  std::optional<LogEntry> expected;
};

// GoogleTest finds this overload by argument lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseLogEntry : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLogEntry, GivesTheEntryOrSkips) {
  EXPECT_EQ(parse_log_entry(GetParam().line), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLogEntry,
    ::testing::Values(
        ParseCase{"Empty", "", std::nullopt}, ParseCase{"Blank", " \t\r", std::nullopt},
        ParseCase{"NotAnObjectStart", "Filtering the log data", std::nullopt},
        ParseCase{"ArrayIsNotAnEntry", "[1, 2]", std::nullopt},
        ParseCase{"BrokenJson", R"({"timestamp": "2026-01-01", "messageType": )", std::nullopt},
        ParseCase{"OnlyPathAndPid", R"(  {"processImagePath": "/usr/libexec/foo", "processID": 42}  )",
                  LogEntry{"", "Default", "foo", 42, "", "", ""}},
        ParseCase{"FullRecord",
                  R"({"timestamp":"2026-12-18 05:00:00.000001+0000","messageType":"Error",)"
                  R"("processImagePath":"/Applications/Demo.app/Demo","processID":812,"subsystem":"com.demo",)"
                  R"("category":"net","eventMessage":"Request failed","formatString":"%{public}s"})",
                  LogEntry{"2026-12-18 05:00:00.000001+0000", "Error", "Demo", 812, "com.demo", "net", "Request failed"}},
        ParseCase{"EmptyMessageTakesFormatString", R"({"eventMessage": "", "formatString": "x"})",
                  LogEntry{"", "Default", "unknown", nullptr, "", "", "x"}},
        ParseCase{"PathEndingInSlashAndNoPid", R"({"processImagePath": "/usr/libexec/", "messageType": ""})",
                  LogEntry{"", "Default", "unknown", nullptr, "", "", ""}},
        ParseCase{"NonTextFieldsCountAsAbsent",
                  R"({"messageType": 3, "subsystem": ["a"], "eventMessage": null, "formatString": 5, "processImagePath": 7})",
                  LogEntry{"", "Default", "unknown", nullptr, "", "", ""}},
        ParseCase{"PidKeptAsItCame", R"({"processImagePath": "sh", "processID": "12"})",
                  LogEntry{"", "Default", "sh", "12", "", "", ""}},
        ParseCase{"InvalidUtf8BecomesReplacement", "{\"eventMessage\": \"bad \xff byte\"}",
                  LogEntry{"", "Default", "unknown", nullptr, "", "", "bad \xEF\xBF\xBD byte"}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The ring -----------------------------------------------------------------------------

LogEntry numbered(int n, std::string level = "Default") {
  // The number is stored as the pid too, so the ring test can tell which entries survived without
  // parsing messages.
  return LogEntry{"", std::move(level), "proc", n, "", "", "entry " + std::to_string(n)};
}

TEST(LogStreamRing, KeepsTheNewestEntriesAndAnswersTheNewestMatchesInOrder) {
  LogStreamState state;
  // The loop includes both ends and so pushes one entry more than the ring holds. Odd numbers are
  // errors, even ones are info.
  for (int n = 0; n <= static_cast<int>(kRingCapacity); ++n) state.push(numbered(n, n % 2 ? "Error" : "Info"));

  // Asking for more than the ring can hold gives what is there.
  auto all = state.matching(kRingCapacity + 10, {});
  ASSERT_EQ(all.size(), kRingCapacity);
  EXPECT_EQ(all.front().pid, 1);  // entry 0 was pushed out by the 5,001st
  EXPECT_EQ(all.back().pid, static_cast<int>(kRingCapacity));

  auto newest = state.matching(1000, {});
  ASSERT_EQ(newest.size(), 1000u);
  // With a capacity of 5000 this is 4001, and 4001 to 5000 makes 1000 entries.
  EXPECT_EQ(newest.front().pid, static_cast<int>(kRingCapacity) - 999);
  EXPECT_EQ(newest.back().pid, static_cast<int>(kRingCapacity));

  // The lower-case filter matches the level "Error". Entry 5000 is even and so no error, which
  // leaves 4999, 4997 and 4995 as the newest three, answered oldest first.
  auto errors = state.matching(3, {.levels = {"error"}, .processes = {}, .query = ""});
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].pid, 4995);
  EXPECT_EQ(errors[1].pid, 4997);
  EXPECT_EQ(errors[2].pid, 4999);
}

// --- The registry and its reader -----------------------------------------------------------

// A child whose output the test writes: the registry reads the pipe as it would the tool's.
struct ScriptedChild {
  fd::UniqueFd write_end;
  // Its pid is -1, since no real process stands behind the pipe.
  LogProcess process;
  static ScriptedChild make() {
    int ends[2];
    // Close-on-exec keeps these ends out of programs spawned by the tests. A leaked write end
    // would hold the pipe open and the reader would never see its end.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    return {fd::UniqueFd(ends[1]), LogProcess{-1, fd::UniqueFd(ends[0])}};
  }
};

// The pipe is blocking, so a text larger than its buffer waits here until a reader drains it.
void write_all(const fd::UniqueFd& fd, std::string_view text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Waits (bounded) until the stream's reader has reached its end step.
void await_idle(const std::shared_ptr<LogStreamState>& state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (state->running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_FALSE(state->running());
}

std::vector<std::string> messages(const std::vector<LogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.message);
  return out;
}

TEST(LogRegistry, ReadsSplitAndUnterminatedLinesAndRestartsBesideTheOldEntries) {
  std::vector<fd::UniqueFd> writers;
  int starts = 0;
  // The write ends are kept outside the callback, because closing one on return would end the
  // stream at once.
  LogRegistry registry([&](const std::string& udid) -> error::AppResult<LogProcess> {
    EXPECT_EQ(udid, "UDID-1");
    ++starts;
    auto child = ScriptedChild::make();
    writers.push_back(std::move(child.write_end));
    return std::move(child.process);
  });
  EXPECT_TRUE(registry.snapshot("UDID-1", 10).empty());  // no stream yet, and none started
  EXPECT_EQ(registry.stream_count(), 0u);

  ASSERT_TRUE(registry.ensure_started("UDID-1").ok());
  ASSERT_TRUE(registry.ensure_started("UDID-1").ok());  // running: no second child
  EXPECT_EQ(starts, 1);
  // The cut falls inside a key, so the reader must join the two chunks before parsing. The line
  // that is not JSON and the blank one give no entry, and the invalid byte becomes the replacement
  // character.
  write_all(writers[0], "{\"eventMessage\": \"one\"}\nnot json\n{\"eventMess");
  write_all(writers[0], "age\": \"t\xffo\"}\n\n{\"eventMessage\": \"three\"}");
  // The record `three` has no newline; the end of the output completes it.
  writers[0].reset();
  auto state = registry.stream("UDID-1");
  await_idle(state);
  EXPECT_EQ(messages(registry.snapshot("UDID-1", 10)),
            (std::vector<std::string>{"one", "t\xEF\xBF\xBDo", "three"}));

  // The first reader has ended, so this request starts a second child but keeps the same state.
  ASSERT_TRUE(registry.ensure_started("UDID-1").ok());
  EXPECT_EQ(starts, 2);
  write_all(writers[1], "{\"eventMessage\": \"four\"}\n");
  writers[1].reset();
  await_idle(state);
  // The limit of 2 takes one entry from each child, which shows that the restart did not empty the
  // ring.
  EXPECT_EQ(messages(registry.snapshot("UDID-1", 2)), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(registry.stream_count(), 1u);
}

TEST(LogStreamReader, DropsALineWithoutEndPastTheBoundAndGoesOn) {
  auto child = ScriptedChild::make();
  // The reader runs on the test's own thread and 3 MiB do not fit in the pipe, so writing from the
  // same thread would block forever. The thread owns the write end, and its finish gives the
  // reader the end of output.
  std::thread writer([fd = std::move(child.write_end)]() mutable {
    write_all(fd, "{\"eventMessage\": \"" + std::string(std::size_t{3} << 20, 'x'));
    // The quote and brace still belong to the oversized line, so dropping has to go on up to the
    // newline. Only then does the next record count.
    write_all(fd, "\"}\n{\"eventMessage\": \"after\"}\n");
  });
  LogStreamState state;
  EXPECT_EQ(read_log_stream(child.process, state), std::nullopt);
  writer.join();
  EXPECT_EQ(messages(state.matching(10, {})), std::vector<std::string>{"after"});
}

TEST(LogRegistry, AFailedStartLeavesTheStreamIdleForTheNextRequest) {
  int starts = 0;
  LogRegistry registry([&](const std::string&) -> error::AppResult<LogProcess> {
    ++starts;
    return error::AppError::native("Unable to start simulator log stream. No such file or directory");
  });
  // The second round shows that the failure cleared the running flag. Were it still set, the
  // request would succeed without trying a start.
  for (int i = 0; i < 2; ++i) {
    auto started = registry.ensure_started("U");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), error::AppError::native("Unable to start simulator log stream. No such file or directory"));
  }
  EXPECT_EQ(starts, 2);
  EXPECT_FALSE(registry.stream("U")->running());
}

// The sleep far outlasts the test, so the child's end must come from the code under test.
pid_t spawn_sleeper() {
  auto pid = process::spawn("/bin/sleep", {"1000"}, [](posix_spawn_file_actions_t*) {});
  EXPECT_TRUE(pid.ok());
  return *pid;
}

// ECHILD means that this process has no such child left, so it was already waited for. A child
// still running gives 0, and one that is dead but uncollected gives its pid; both count as not
// reaped.
bool reaped(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(LogRegistry, AChildWithoutOutputFailsTheStartAndIsReaped) {
  pid_t child = -1;
  LogRegistry registry([&](const std::string&) -> error::AppResult<LogProcess> {
    child = spawn_sleeper();
    // An empty descriptor stands for a child started without a readable output.
    return LogProcess{child, fd::UniqueFd()};
  });
  auto started = registry.ensure_started("U");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), error::AppError::native("Simulator log stream did not expose stdout."));
  EXPECT_TRUE(reaped(child));
  EXPECT_FALSE(registry.stream("U")->running());
}

TEST(LogRegistry, ConcurrentRequestsStartOneChild) {
  std::atomic<int> starts = 0;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<fd::UniqueFd> writers;
  std::mutex writers_mutex;
  LogRegistry registry([&](const std::string&) -> error::AppResult<LogProcess> {
    ++starts;
    // Holding the first start open gives the other requests time to arrive while it is still under
    // way.
    released.wait();
    auto child = ScriptedChild::make();
    std::lock_guard lock(writers_mutex);
    // Keeping the write end open keeps the stream running, so a request arriving after the release
    // still finds it started and calls for no second child.
    writers.push_back(std::move(child.write_end));
    return std::move(child.process);
  });
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i) requests.emplace_back([&] { EXPECT_TRUE(registry.ensure_started("U").ok()); });
  // Requests that find the flag set answer at once; the first waits inside its start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (starts.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  release.set_value();
  for (auto& request : requests) request.join();
  EXPECT_EQ(starts.load(), 1);
  std::lock_guard lock(writers_mutex);
  writers.clear();  // the reader sees the end of its output
}

TEST(LogRegistry, EveryEndOfTheReaderKillsAndReapsTheChild) {
  // The child outlives its closed output: the reader still ends it.
  pid_t child = -1;
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    fd::UniqueFd read_end(ends[0]);
    { fd::UniqueFd write_end(ends[1]); }
    // The write end is already closed, so the reader meets the end of output while this process
    // still sleeps.
    child = spawn_sleeper();
    LogStreamState state;
    LogProcess process{child, std::move(read_end)};
    EXPECT_EQ(read_log_stream(process, state), std::nullopt);
    EXPECT_TRUE(reaped(child));
  }
  // Stopping the registry (as the service's stop and its destruction do) ends a running child.
  {
    auto registry = std::make_unique<LogRegistry>([&](const std::string&) -> error::AppResult<LogProcess> {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      // This copy closes when the callback returns. The child's standard output, made by the dup2
      // below, is then the only write end left, and the reader stays blocked until the child dies.
      fd::UniqueFd write_end(ends[1]);
      auto pid = process::spawn("/bin/sleep", {"1000"}, [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_adddup2(actions, write_end.get(), 1);
      });
      EXPECT_TRUE(pid.ok());
      child = *pid;
      return LogProcess{*pid, fd::UniqueFd(ends[0])};
    });
    ASSERT_TRUE(registry->ensure_started("U").ok());
    EXPECT_EQ(registry->stream("U")->child_pid(), child);
    // The destructor has to end the child and collect it before returning, since the next line
    // checks without waiting.
    registry.reset();
    EXPECT_TRUE(reaped(child));
  }
}

TEST(LogRegistry, RefusesAnOptionLikeUdidBeforeRunningTheTool) {
  // A leading dash would let the tool read the value as an option, so it is refused as a bad
  // request.
  auto started = spawn_log_stream_process("-help");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind(), error::AppError::Kind::BadRequest);
}

}  // namespace
}  // namespace kelmora::logs

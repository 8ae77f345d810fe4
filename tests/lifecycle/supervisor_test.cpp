/*
 * Checks the command built to supervise the service, and the shell loop that command runs. The
 * plain tests look at the arguments and environment from supervisor_command, while the
 * SupervisorRun tests hand them to spawn_supervisor with a stub shell program as the service. Test
 * and stub talk through files in one temporary directory: `script` goes in, `starts`, `ready` and
 * the log come out. The fixture's pid_ tells whether a supervisor is still to be ended, so whoever
 * reaps it must clear it. The last test covers how the supervisor's pid is read from the settings.
 */
#include "lifecycle/supervisor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/result_matchers.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::lifecycle {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::map<std::string, std::optional<std::string>>;

// The metadata path, port 4400, 64-letter token and pairing code come back in the expectations
// below, so a change here must be carried over to them.
SupervisedLaunch launch_for(const std::filesystem::path& executable) {
  return SupervisedLaunch{executable, "/home/u/.kelmora/service.json", 4400, std::string(64, 'a'), "123456"};
}

// A value of nullopt stands for a variable to be removed, not for an empty one. If the command
// lists a name twice, the later entry wins here.
Env as_map(const SupervisorCommand& command) {
  Env out;
  for (const auto& [name, value] : command.environment) out[name] = value;
  return out;
}

TEST(SupervisorCommand, ArgumentsCarryNoCredentials) {
  ServiceLaunchOptions options;
  options.bind = *net::IpAddress::parse("::");
  options.low_latency = true;
  options.local_stream_fps = 30;
  options.advertise_host = "host.local";
  options.client_root = "/srv/client";
  auto command = supervisor_command(launch_for("/opt/kelmora"), options);
  ASSERT_THAT(command, testing::IsOk());
  // The whole vector is compared, so order counts too. After `-c` and the script, a shell takes
  // the next word as $0 and the executable as $1; what follows are the service's own arguments.
  std::vector<std::string> expected{"-c", supervisor_script(), "kelmora-supervisor", "/opt/kelmora", "service", "run",
                                    "--metadata-path", "/home/u/.kelmora/service.json", "--port", "4400", "--bind",
                                    "::", "--video-codec", "auto", "--android-gpu", "host", "--server-kind",
                                    "standalone", "--low-latency", "--local-stream-fps", "30", "--advertise-host",
                                    "host.local", "--client-root", "/srv/client"};
  EXPECT_EQ(command->args, expected);
  auto env = as_map(*command);
  // Indexing a missing name inserts nullopt, which differs from the expected text, so an absent
  // credential fails the check as well.
  EXPECT_EQ(env["KELMORA_ACCESS_TOKEN"], std::string(64, 'a'));
  EXPECT_EQ(env["KELMORA_PAIRING_CODE"], "123456");
}

TEST(SupervisorCommand, EnvironmentFollowsProfileAndFrameRate) {
  struct Case {
    const char* what;
    std::optional<std::string> profile;
    std::optional<std::uint32_t> fps;
    bool realtime;
    Env expected;  // the stream settings only
  };
  // A profile switches the realtime stream on even with the flag false, as the last row shows. A
  // frame rate alone sets both frame rate variables to 24 but leaves realtime at "0".
  const Case cases[] = {
      // Without a profile an inherited one is removed: the child would record it.
      {"nothing",
       std::nullopt,
       std::nullopt,
       false,
       {{"KELMORA_REALTIME_STREAM", "0"}, {"KELMORA_STREAM_QUALITY_PROFILE", std::nullopt}}},
      {"realtime",
       std::nullopt,
       std::nullopt,
       true,
       {{"KELMORA_REALTIME_STREAM", "1"}, {"KELMORA_STREAM_QUALITY_PROFILE", std::nullopt}}},
      {"frame rate alone",
       std::nullopt,
       24,
       false,
       {{"KELMORA_REALTIME_STREAM", "0"},
        {"KELMORA_LOCAL_STREAM_FPS", "24"},
        {"KELMORA_STREAM_QUALITY_PROFILE", std::nullopt},
        {"KELMORA_REALTIME_FPS", "24"}}},
      {"profile and frame rate",
       "full",
       24,
       false,
       {{"KELMORA_REALTIME_STREAM", "1"},
        {"KELMORA_LOCAL_STREAM_FPS", "24"},
        {"KELMORA_STREAM_QUALITY_PROFILE", "full"},
        {"KELMORA_REALTIME_MAX_EDGE", "4096"},
        {"KELMORA_REALTIME_FPS", "24"},
        {"KELMORA_REALTIME_MIN_BITRATE", "12000000"},
        {"KELMORA_REALTIME_BITS_PER_PIXEL", "4"}}},
  };
  for (const auto& c : cases) {
    ServiceLaunchOptions options;
    options.stream_quality = c.profile;
    options.local_stream_fps = c.fps;
    options.realtime_stream = c.realtime;
    auto command = supervisor_command(launch_for("/k"), options);
    ASSERT_THAT(command, testing::IsOk()) << c.what;
    auto env = as_map(*command);
    // These are set whatever the stream options are. Dropping them lets the map be compared as a
    // whole, so an unexpected stream variable fails the case too.
    for (const char* credential : {"KELMORA_ACCESS_TOKEN", "KELMORA_PAIRING_CODE", "KELMORA_SERVICE_METADATA_PID"})
      env.erase(credential);
    EXPECT_EQ(env, c.expected) << c.what;
  }
  // An unknown name is reported as an error rather than replaced by a default, and the message
  // quotes the name as given.
  ServiceLaunchOptions unknown;
  unknown.stream_quality = "ultra";
  EXPECT_THAT(supervisor_command(launch_for("/k"), unknown),
              testing::HasError("Unknown stream quality profile `ultra`."));
}

// A stand-in service: records each start (its supervisor pid setting and token), then takes its
// exit from the next line of a script file: a number to exit with, "kill" to die by SIGKILL,
// "wait" to run until it is signalled (it writes "ready" once its TERM trap is set).
class SupervisorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub is a new process at each start, so it finds its step by counting the lines in
    // `starts` after adding its own. With "75\nkill\n3\n" the second start counts 2 and reads
    // `kill`. This works only while each start adds exactly one line before the count.
    stub_ = dir_.write("stub", R"(#!/bin/sh
dir=$(dirname "$0")
echo "start pid=$KELMORA_SERVICE_METADATA_PID token=$KELMORA_ACCESS_TOKEN args=$*" >> "$dir/starts"
n=$(wc -l < "$dir/starts")
step=$(sed -n "${n}p" "$dir/script")
case "$step" in
  kill) kill -KILL $$ ;;
  wait) trap 'echo term >> "$dir/starts"; exit 143' TERM; echo trapped > "$dir/ready"; while :; do sleep 0.05; done ;;
  *) exit "$step" ;;
esac
)");
    // The supervisor executes the stub as a program, so it needs the execute bit.
    std::filesystem::permissions(stub_, std::filesystem::perms::owner_all);
  }
  void TearDown() override {
    // The negative pid signals the whole process group, which takes the stub down with its
    // supervisor. The guard matters: with 0 the call would signal the test's own group.
    if (pid_ > 0) {
      ::kill(-static_cast<pid_t>(pid_), SIGKILL);
      ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
    }
  }

  // Starts the supervisor over the stub with `steps`, one per start.
  void start(const std::string& steps) {
    // The script has to be in place before the spawn, because the stub reads it as soon as it
    // starts.
    dir_.write("script", steps);
    auto command = supervisor_command(launch_for(stub_), ServiceLaunchOptions{});
    ASSERT_THAT(command, testing::IsOk());
    auto pid = spawn_supervisor(*command, dir_.path() / "logs" / "service.log");
    ASSERT_THAT(pid, testing::IsOk());
    pid_ = *pid;
  }
  // The supervisor's exit status, or -1 when it did not end within `limit`.
  int exit_status(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // With WNOHANG the call returns 0 while the supervisor runs and its pid once it has ended
      // and been reaped.
      if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_)) {
        // A reaped pid may be given to another process, so it is forgotten here and TearDown will
        // not signal it.
        pid_ = 0;
        // Death by a signal is reported the way shells do it: SIGKILL, number 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is kept on a timeout, so TearDown still ends the supervisor.
    return -1;
  }
  // A file that does not exist reads as empty text, which lets the waiting loops poll before the
  // stub has written anything.
  std::string file(const std::string& name) {
    std::ifstream in(dir_.path() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A TERM sent before the trap is set would end the stub without its `term` line, so a test that
  // signals must wait here first.
  void wait_for_ready() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (!file("ready").empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the stub never set its trap: " << file("starts");
  }
  void wait_for_starts(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::string starts = file("starts");
      if (static_cast<std::size_t>(std::count(starts.begin(), starts.end(), '\n')) >= count) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "fewer than " << count << " starts: " << file("starts");
  }

  testing::TempDir dir_;
  std::filesystem::path stub_;
  // Zero means there is no supervisor to end.
  std::uint32_t pid_ = 0;
};

TEST_F(SupervisorRun, RestartsAfterStatus75AndAfterKillThenPassesOnAnOrdinaryExit) {
  // Status 75 and the kill each lead to another start, while 3 ends the loop, which makes three
  // starts in all.
  start("75\nkill\n3\n");
  // Copied now because exit_status sets pid_ back to 0.
  const std::uint32_t supervisor = pid_;
  EXPECT_EQ(exit_status(std::chrono::seconds(10)), 3);
  std::string starts = file("starts");
  // The child must be given the pid of the supervisor, not its own.
  std::string expected_start = "start pid=" + std::to_string(supervisor) + " token=" + std::string(64, 'a');
  EXPECT_EQ(std::count(starts.begin(), starts.end(), '\n'), 3) << starts;
  EXPECT_THAT(starts, HasSubstr(expected_start + " args=service run --metadata-path"));
  // The credentials are in the environment, never among the arguments.
  EXPECT_THAT(starts, Not(HasSubstr("--access-token")));
  std::string log = file("logs/service.log");
  EXPECT_THAT(log, HasSubstr("[kelmora-supervisor] service exited with status 75; restarting\n"));
  // 137 is 128 + 9, the shell's status for a child killed by SIGKILL.
  EXPECT_THAT(log, HasSubstr("[kelmora-supervisor] service exited with status 137; restarting\n"));
  EXPECT_THAT(log, Not(HasSubstr("status 3;")));
}

TEST_F(SupervisorRun, TermToTheGroupEndsChildAndSupervisorWithZero) {
  start("wait\n");
  wait_for_ready();
  ASSERT_EQ(::kill(-static_cast<pid_t>(pid_), SIGTERM), 0);
  // The stub's trap exits with 143, yet the supervisor ends with 0: a requested stop is not passed
  // on as a failure.
  EXPECT_EQ(exit_status(std::chrono::seconds(5)), 0);
  EXPECT_THAT(file("starts"), HasSubstr("term\n"));
  EXPECT_THAT(file("logs/service.log"), Not(HasSubstr("restarting")));
}

// The log's directory may be the shared temporary one: it is made private, a link planted as the
// log is not followed, and a new log is readable by its owner only.
TEST_F(SupervisorRun, TheLogIsPrivateAndAPlantedLinkIsNotFollowed) {
  namespace fs = std::filesystem;
  // The fixture's start() is not used because it expects the spawn to succeed and picks its own
  // log path.
  dir_.write("script", "0\n");
  auto command = supervisor_command(launch_for(stub_), ServiceLaunchOptions{});
  ASSERT_THAT(command, testing::IsOk());
  const auto logs = dir_.path() / "state";
  fs::create_directories(logs);
  // Opened to everybody first, so that the owner-only mode checked below can only come from the
  // spawn.
  fs::permissions(logs, fs::perms::all);
  const auto victim = dir_.write("victim", "untouched");
  fs::create_symlink(victim, logs / "service.log");
  EXPECT_FALSE(spawn_supervisor(*command, logs / "service.log").ok());
  EXPECT_EQ(file("victim"), "untouched");
  // The directory has been tightened even though the spawn failed on the link.
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::mask, fs::perms::owner_all);

  // This removes the link itself and leaves its target, so the next spawn has to create the log
  // anew.
  fs::remove(logs / "service.log");
  auto pid = spawn_supervisor(*command, logs / "service.log");
  ASSERT_THAT(pid, testing::IsOk());
  pid_ = *pid;
  EXPECT_EQ(exit_status(std::chrono::seconds(10)), 0);
  EXPECT_EQ(fs::status(logs / "service.log").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SupervisedPid, ReadsAnUnsignedNumberAboveZero) {
  // One leading plus is accepted, but blanks are not. 4294967295 is the largest 32-bit value, and
  // one more is refused instead of wrapping to 0.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"42", 42u},          {"+42", 42u},         {"0", std::nullopt},   {"-1", std::nullopt},
      {" 42", std::nullopt}, {"42 ", std::nullopt}, {"+", std::nullopt},   {"", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
  };
  for (const auto& [text, pid] : cases) {
    testing::ScopedSettings settings(env::Snapshot{{"KELMORA_SERVICE_METADATA_PID", text}});
    EXPECT_EQ(supervised_service_metadata_pid(), pid) << '"' << text << '"';
  }
  // With the variable absent the answer is the same as for unusable text.
  testing::ScopedSettings none(env::Snapshot{});
  EXPECT_EQ(supervised_service_metadata_pid(), std::nullopt);
}

}  // namespace
}  // namespace kelmora::lifecycle

/*
 * Covers finding service processes, deciding which ones are ours, and ending them. The first tests
 * feed fixed ps text to the parsers and match the results against metadata records to pick out
 * orphaned groups. The RecordedService tests compare a process identity with a record, since a pid
 * alone may have been reused by another program. The last tests act on real processes: they check
 * that signals to this process and the low pids are refused, and that termination sends TERM
 * before KILL. Children are started in groups of their own so that group signals cannot reach the
 * test itself.
 */
#include "lifecycle/process_control.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lifecycle/supervisor.hpp"
#include "process/spawn.hpp"
#include "service/state_paths.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(PsParsing, FieldsAndOptionValues) {
  // Leading blanks are skipped, but the blank after the field stays in the rest. A field with
  // nothing after it gives no result, because a line that ends there lacks the columns that should
  // follow.
  auto field = take_ps_field("  123 rest of line");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->first, "123");
  EXPECT_EQ(field->second, " rest of line");
  EXPECT_FALSE(take_ps_field("123"));
  EXPECT_FALSE(take_ps_field("   "));

  struct Case {
    const char* command;
    std::optional<std::string> value;
  };
  // ps joins arguments with blanks, so a path containing one can only be recovered by reading up
  // to the next " --" option: "/a b/c.json" ends before " --port". A value that would be empty
  // gives none, as in the case where only blanks stand before --port.
  const Case cases[] = {
      {"k service run --metadata-path /a b/c.json --port 1", "/a b/c.json"},
      {"k service run --metadata-path=/a.json --port 1", std::nullopt},
      {"k service run --metadata-path /first --metadata-path /second", "/first"},
      {"k service run --metadata-path ", std::nullopt},
      {"k service run --metadata-path", std::nullopt},
      {"k service run --metadata-path    --port 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(command_arg_after(c.command, "--metadata-path"), c.value) << c.command;
}

TEST(PsParsing, ServiceRunLinesNeedAMetadataPath) {
  // Uid 7 is the caller; another user's services (uid 8) are never taken for ours.
  auto found = parse_service_run_processes(
      "    7  100  100 /bin/sh -c script kelmora-supervisor /k service run --metadata-path /h/.kelmora/service.json --port 1\n"
      "    7  101  101 /k service run --port 2 --server-kind launch-agent\n"
      "    7  107 +102 /other/kelmora service run --metadata-path /w/x.json\n"
      "    8  104  104 /k service run --metadata-path /home/other/.kelmora/service.json\n"
      "   70  105  105 /k service run --metadata-path /w/z.json\n"
      "    7  108  abc /k service run --metadata-path /w/y.json\n"
      "    7  103  103\n"
      "  106  106 /k service run --metadata-path /w/no-uid.json\n",
      7);
  // The numbers before the command are uid, pid and process group, and a plus sign is allowed, so
  // +102 reads as 102. Of the other lines, uid 70 must not pass as 7, abc is no group, one line
  // has no command, one has no metadata path, and the line without a uid has its columns shifted.
  EXPECT_EQ(found, (std::vector<ServiceRunProcess>{{"/h/.kelmora/service.json", 100, 100}, {"/w/x.json", 107, 102}}));
}

TEST(OrphanScan, RecordsProtectOnlyTheirOwnGroup) {
  auto processes = parse_workspace_service_processes(
      "7 10 1 10 /bin/sh -c s kelmora-supervisor /k service run --project-root /p --metadata-path /r/a.json "
      "--server-kind workspace\n"
      "7 11 10 10 /k service run --project-root /p --metadata-path /r/a.json --server-kind workspace\n"
      "7 20 1 20 /k service run --project-root /p --metadata-path /r/b.json --server-kind workspace\n"
      "7 30 1 30 /k service run --project-root /q --metadata-path /r/c.json --server-kind workspace\n"
      "7 40 1 40 /k service run --project-root /p --metadata-path /r/missing.json --server-kind workspace\n"
      "8 45 1 45 /k service run --project-root /p --metadata-path /r/theirs.json --server-kind workspace\n"
      "7 50 1 50 /k service run --metadata-path /r/d.json --server-kind workspace\n"
      "7 60 1 60 /k service run --project-root /p --metadata-path /r/e.json --server-kind standalone\n",
      7);
  // Left are pids 10, 11, 20, 30 and 40. Pid 45 belongs to another user, 50 has no project root
  // and 60 is not of the workspace kind.
  ASSERT_EQ(processes.size(), 5u);
  auto record = [](const char* root, std::uint32_t pid) {
    service::ServiceMetadata m;
    m.project_root = root;
    m.pid = pid;
    return m;
  };
  std::vector<std::pair<std::filesystem::path, service::ServiceMetadata>> records{
      {"/r//a.json", record("/p/", 10)},  // live: same paths, pid is the group
      {"/r/b.json", record("/p", 21)},     // another pid
      {"/r/c.json", record("/p", 30)},     // another project root
  };
  // A record protects a group only if metadata path, project root and pid all agree. Group 10 is
  // kept although its record spells the paths /r//a.json and /p/. Group 20 is recorded with pid
  // 21, group 30 under another root, and group 40 has no record, so these three are orphans.
  auto orphans = select_orphans(processes, records);
  std::vector<std::uint32_t> groups;
  for (const auto& o : orphans) groups.push_back(o.pgid);
  EXPECT_EQ(groups, (std::vector<std::uint32_t>{20, 30, 40}));
  EXPECT_EQ(orphans.front().project_root, "/p");
  EXPECT_EQ(orphans.front().metadata_path, "/r/b.json");
}

TEST(RecordedService, OnlyTheRecordedProcessStillCounts) {
  service::ServiceMetadata record;
  record.pid = 40;
  record.binary_path = "/opt/k/bin/kelmora";
  record.started_at = 1000;
  const std::filesystem::path path = "/r/w.json";
  using Args = std::vector<std::string>;
  const Args service = {"/opt/k/bin/kelmora", "service", "run", "--metadata-path", "/r/w.json", "--port", "1"};
  Args supervised = {"/bin/sh", "-c", supervisor_script(), "kelmora-supervisor"};
  supervised.insert(supervised.end(), service.begin(), service.end());
  // Index 8 is the metadata path: four supervisor arguments come first, and the path is at index 4
  // of the service's own. The doubled slash checks that it is compared as a path and not as text.
  supervised[8] = "/r//w.json";
  Args other_script = supervised;
  // Same shape and same $0 name as the real supervisor, but another script, so matching on the
  // name alone would be caught.
  other_script[2] = "exec \"$@\"";
  struct Case {
    const char* what;
    Args arguments;
    std::uint32_t uid = 7;
    std::uint64_t started_at = 1000;
    std::string executable = "/opt/k/bin/kelmora";
    bool expected = false;
  };
  // A process may have started up to 60 seconds after the record's time: 1060 passes against 1000
  // and 1061 does not. An earlier start is fine here, as with 990. The arguments must match as
  // separate items, so the same words joined into one string or with an equals sign do not count.
  // When the file was replaced, the executable carries a " (deleted)" suffix that has to be
  // ignored, yet the path before it must still be the recorded one.
  const Case cases[] = {
      {"the service itself", service, 7, 1000, "/opt/k/bin/kelmora", true},
      {"started in the clock's slack", service, 7, 1060, "/opt/k/bin/kelmora", true},
      {"started after the record", service, 7, 1061, "/opt/k/bin/kelmora", false},
      {"another user's", service, 8, 1000, "/opt/k/bin/kelmora", false},
      {"under the supervisor", supervised, 7, 990, "/bin/dash", true},
      {"another script", other_script, 7, 990, "/bin/dash", false},
      {"a sleep that took the pid", {"sleep", "300"}, 7, 990, "/usr/bin/sleep", false},
      {"another program with the words", {"/usr/bin/python3", "service", "run", "--metadata-path", "/r/w.json"}, 7,
       990, "/usr/bin/python3", false},
      {"another record's service",
       {"/opt/k/bin/kelmora", "service", "run", "--metadata-path", "/r/other.json"}, 7, 990, "/opt/k/bin/kelmora",
       false},
      {"a joined option is no metadata path", {"/opt/k/bin/kelmora", "service", "run", "--metadata-path=/r/w.json"},
       7, 990, "/opt/k/bin/kelmora", false},
      {"the words as one argument", {"/opt/k/bin/kelmora", "service run --metadata-path /r/w.json"}, 7, 990,
       "/opt/k/bin/kelmora", false},
      {"run by its bare name, the file replaced since",
       {"kelmora", "service", "run", "--metadata-path", "/r/w.json"}, 7, 990, "/opt/k/bin/kelmora (deleted)", true},
      {"run by its bare name, another program's file replaced",
       {"kelmora", "service", "run", "--metadata-path", "/r/w.json"}, 7, 990, "/opt/k/bin/other (deleted)", false},
  };
  for (const auto& c : cases) {
    // The pid equals the recorded one in every case, so it is the other properties that decide.
    platform::ProcessIdentity identity{c.uid, 40, c.started_at, c.executable, c.arguments};
    EXPECT_EQ(is_recorded_service(identity, record, path, 7), c.expected) << c.what;
  }
  // Every service with a metadata path writes the standard record too.
  platform::ProcessIdentity elsewhere{7, 40, 1000, "/opt/k/bin/kelmora",
                                      {"/opt/k/bin/kelmora", "service", "run", "--metadata-path", "/r/other.json"}};
  // The process names another metadata path, but the record is read from the standard location,
  // where that path need not agree. The uid, start and program still do.
  EXPECT_TRUE(is_recorded_service(elsewhere, record, service::service_metadata_path(), 7));
}

TEST(RecordedService, ARecordedStartInTicksHoldsAcrossClockSteps) {
  service::ServiceMetadata record;
  record.pid = 40;
  record.binary_path = "/opt/k/bin/kelmora";
  record.started_at = 1000;
  // Once a record holds the start in ticks, that value decides and the time in seconds no longer
  // does. A start of 4600 is far beyond the 60 seconds of slack from 1000 but passes with equal
  // ticks, while 990 would pass on time and fails with 4999 ticks.
  record.process_start = 5000;
  const std::vector<std::string> service = {"/opt/k/bin/kelmora", "service", "run", "--metadata-path", "/r/w.json"};
  struct Case {
    const char* what;
    std::uint64_t started_at, start_ticks;
    bool expected;
  };
  const Case cases[] = {
      {"the service", 990, 5000, true},
      // The boot time that the start is read against moved with the clock.
      {"the service after the clock stepped an hour on", 4600, 5000, true},
      {"the service after the clock stepped back", 10, 5000, true},
      {"another start, though before the record", 990, 4999, false},
      {"another start, later", 1000, 5100, false},
  };
  for (const auto& c : cases) {
    platform::ProcessIdentity identity{7, 40, c.started_at, "/opt/k/bin/kelmora", service, c.start_ticks};
    EXPECT_EQ(is_recorded_service(identity, record, "/r/w.json", 7), c.expected) << c.what;
  }
}

TEST(RecordedService, ALiveProcessIsReadFromTheTable) {
  process::SpawnOptions options;
  options.new_process_group = true;
  // The trailing ":" keeps the shell from replacing itself with sleep, which would change the
  // arguments read below. The words after the script become $0 and $1 and have no effect on it;
  // they check that an argument with a blank stays in one piece.
  auto pid = process::spawn("/bin/sh", {"-c", "sleep 30; :", "with blanks", "--metadata-path"}, options);
  ASSERT_TRUE(pid.ok());
  auto identity = platform::process_identity(*pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->arguments, (std::vector<std::string>{"/bin/sh", "-c", "sleep 30; :", "with blanks", "--metadata-path"}));
  EXPECT_EQ(identity->uid, ::geteuid());
  EXPECT_EQ(identity->pgid, static_cast<std::uint32_t>(*pid));
  const auto now = service::now_secs();
  EXPECT_LE(identity->started_at, now);
  // Five seconds of tolerance cover rounding and a slow machine. Adding to the start instead of
  // subtracting from now avoids wrapping around in unsigned arithmetic.
  EXPECT_GE(identity->started_at + 5, now);
  EXPECT_EQ(identity->start_ticks, platform::process_start_time(*pid));
  // The child leads its own group, so its pid and group id are equal and the target is the group.
  EXPECT_EQ(signal_target_for(static_cast<std::uint32_t>(*pid), *identity),
            (SignalTarget{static_cast<std::uint32_t>(*pid), true}));
  // Not a service of ours: a kill-all scan leaves it.
  EXPECT_FALSE(service_process_target(static_cast<std::uint32_t>(*pid)));
  // The whole group: a `sleep` left behind would hold the test's output open for its 30 s.
  ::kill(-*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
  // The child has to be waited for first, as a killed process stays in the table as a zombie until
  // its parent reaps it.
  EXPECT_FALSE(platform::process_identity(*pid));
}

TEST(SignalPrimitives, RefuseThisProcessItsGroupAndTheLowPids) {
  // Passed to kill as a group, 0 would mean the caller's own group and 1, negated, every process
  // it may signal, so these values must be stopped before the system call.
  for (std::uint32_t pid : {0u, 1u, static_cast<std::uint32_t>(::getpid()), static_cast<std::uint32_t>(::getpgrp())}) {
    EXPECT_FALSE(signal_target_allowed(pid)) << pid;
    // The test process plainly exists, yet the answer is no: a pid that may not be signalled is
    // reported as absent.
    EXPECT_FALSE(process_exists(pid)) << pid;
    // Would end this test process (and its group) if it were sent.
    signal_process_group(pid, "KILL");
    signal_process(pid, "KILL");
    EXPECT_FALSE(terminate_process_group_with_kill_timeout(pid, 10ms, 10ms)) << pid;
  }
}

// A child in a process group of its own running `script`.
pid_t start_group(const std::string& script) {
  // Returns -1 if the shell cannot be started. Callers must check for a positive pid before using
  // it, since the cast to an unsigned type would hide the failure.
  process::SpawnOptions options;
  options.new_process_group = true;
  auto pid = process::spawn("/bin/sh", {"-c", script}, options);
  return pid.ok() ? *pid : -1;
}

TEST(Termination, TermFirstThenKillForAProcessThatIgnoresIt) {
  pid_t polite = start_group("sleep 30");
  ASSERT_GT(polite, 0);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(terminate_process_group_with_kill_timeout(static_cast<std::uint32_t>(polite), 5s, 2s));
  // The grace period is 5 seconds, so finishing within 2 shows that the call returns as soon as
  // the group is gone and does not sleep out the wait. The test does not reap the child, so the
  // call must not mistake an exited child for a live one.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);

  testing::TempDir dir;
  const auto ready = dir.path() / "trapped";
  // An empty trap makes the shell ignore TERM, and the sleeps it starts inherit that, so only KILL
  // ends the group. The file is created after the trap is set.
  pid_t stubborn = start_group("trap '' TERM; : > '" + ready.string() + "'; while :; do sleep 0.05; done");
  ASSERT_GT(stubborn, 0);
  // Signalling before the trap is in place would let TERM end the shell and make the test fail by
  // chance. The file shows that the trap is set, and the 10 second limit stops a broken start from
  // hanging the run.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the trap was never set";
  begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(terminate_process_group_with_kill_timeout(static_cast<std::uint32_t>(stubborn), 300ms, 2s));
  auto took = std::chrono::steady_clock::now() - begun;
  // The lower bound shows that KILL was held back for the full 300 ms grace, the upper one that it
  // then worked at once.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(process_exists(static_cast<std::uint32_t>(stubborn)));
}

}  // namespace
}  // namespace kelmora::lifecycle

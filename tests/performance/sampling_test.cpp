/*
 * Tests the path from tool output to a finished snapshot without starting a program. ScriptedTools
 * answers within the call, so its tests can read the result as soon as the function returns;
 * DeferredTools keeps runs pending, so its tests choose the order in which ps, lsof and nettop
 * end. The first tests cover the process table and the network measurement on their own. The
 * Snapshot tests then put both together in a registry, which remembers the process it measured
 * last and may start on it early in the next pass.
 */
#include "performance/sampling.hpp"

#include <gtest/gtest.h>

#include "performance/process_table.hpp"
#include "performance/text.hpp"
#include "scripted_tools.hpp"

namespace kelmora::performance {
namespace {

using runtime::ChildRun;
using testing::exited;
using testing::ScriptedTools;
using testing::ToolCall;

const std::string kUdid = "5E1F-UDID";
// A command under this path counts as a process of the device; the rows under /Applications and
// /elsewhere below do not match it.
const std::string kDev = "/sim/Devices/" + kUdid + "/data/Containers/Bundle/Application/G/";

// Fields in the order list_ps_processes asks for: pid, parent 1, state, CPU, 100 kB resident,
// command. The 100 kB come back as 102,400 bytes in a sample.
std::string ps_row(int pid, double cpu, const std::string& command) {
  return std::to_string(pid) + " 1 S " + std::to_string(cpu) + " 100 " + command + "\n";
}

// ps answers from `table` (and `-p` from the same rows), lsof and nettop with the given runs.
ScriptedTools host(std::string table, ChildRun lsof = exited(1, ""), ChildRun nettop = exited(1, "")) {
  return {[=](const ToolCall& call) -> ChildRun {
    if (call.program == "ps" && call.args[0] == "-axo") return exited(0, table);
    if (call.program == "ps") {
      // A query for one pid finds its row by parsing the table again; with no such row it exits
      // with 1 and no text.
      for (const auto& line : output_lines(table))
        if (auto row = parse_ps_line(line); row && std::to_string(row->pid) == call.args[1]) return exited(0, line + "\n");
      return exited(1, "");
    }
    return call.program == "lsof" ? lsof : nettop;
  }};
}

TEST(ListPsProcesses, ReportsEachFailureOfTheTable) {
  // A failed start adds its reason to the message, a time-out has its own text, and exit 1 with
  // nothing on stderr leaves the bare one.
  const std::vector<std::pair<ChildRun, std::string>> cases = {
      {testing::ended(ChildRun::End::NotStarted, "No such file or directory"),
       "Unable to list host processes: No such file or directory"},
      {testing::ended(ChildRun::End::TimedOut), "Timed out listing host processes."},
      {exited(1, ""), "Unable to list host processes."},
  };
  for (const auto& [run, message] : cases) {
    ScriptedTools tools{[run = run](const ToolCall&) { return run; }};
    // Empty until the callback runs, so the check below also catches a callback that never came.
    std::optional<error::AppResult<std::vector<PsProcess>>> got;
    list_ps_processes(tools.tools(), [&](auto result) { got.emplace(std::move(result)); });
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error().kind(), error::AppError::Kind::Native);
    EXPECT_EQ(got->error().message(), message);
  }
  ScriptedTools ok{[](const ToolCall& call) {
    EXPECT_EQ(call.args, (std::vector<std::string>{"-axo", "pid=,ppid=,state=,%cpu=,rss=,command="}));
    EXPECT_EQ(call.timeout, std::chrono::milliseconds(2000));
    // Of the three lines only the middle one has all six fields; the others are skipped and do not
    // fail the table.
    return exited(0, "junk\n 1 0 S 0.0 4 /sbin/init\n2 1 S");
  }};
  std::optional<error::AppResult<std::vector<PsProcess>>> table;
  list_ps_processes(ok.tools(), [&](auto result) { table.emplace(std::move(result)); });
  ASSERT_TRUE(table && table->ok());
  ASSERT_EQ((*table)->size(), 1u);
  EXPECT_EQ((**table)[0].command, "/sbin/init");
}

TEST(SampleNetwork, CombinesTotalsWithSockets) {
  const std::string lsof = "COMMAND PID\nDemo 9 me 3u IPv4 1 0t0 TCP 127.0.0.1:1->127.0.0.1:2 (ESTABLISHED)\n";
  const auto nettop = exited(0, ",bytes_in,bytes_out,\nDemo.9,10,20,\n");
  auto measure = [](const ScriptedTools& tools) {
    // The outer optional tells whether the callback ran, the inner one is its answer. Reading it
    // at once holds because the scripted tools finish before sample_network returns.
    std::optional<std::optional<NetworkSnapshot>> got;
    sample_network(tools.tools(), 9, [&](std::optional<NetworkSnapshot> snapshot) { got.emplace(std::move(snapshot)); });
    return *got;
  };
  const auto full = measure(host("", exited(0, lsof), nettop));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->received_bytes, 10u);
  EXPECT_EQ(full->established_connection_count, 1u);

  // lsof exits with 1 when a selection found nothing (here UDP): the TCP line still counts.
  const auto tcp_only = measure(host("", exited(1, lsof), nettop));
  ASSERT_TRUE(tcp_only);
  EXPECT_EQ(tcp_only->connection_count, 1u);

  // Exit 1 with no output means that no socket was found: a count of 0, not an unknown one.
  const auto no_sockets = measure(host("", exited(1, ""), nettop));
  ASSERT_TRUE(no_sockets);
  EXPECT_EQ(no_sockets->sent_bytes, 20u);
  EXPECT_EQ(no_sockets->connection_count, 0u);
  EXPECT_TRUE(no_sockets->endpoints.empty());

  // The two tools are not equal: without lsof's answer there is no snapshot, while without nettop
  // only the byte totals are missing.
  EXPECT_FALSE(measure(host("", testing::ended(ChildRun::End::TimedOut), nettop)));
  const auto no_nettop = measure(host("", exited(0, lsof), testing::ended(ChildRun::End::NotStarted)));
  ASSERT_TRUE(no_nettop);
  EXPECT_EQ(no_nettop->received_bytes, std::nullopt);
  EXPECT_EQ(no_nettop->connection_count, 1u);
}

TEST(SampleNetwork, RunsBothToolsAtOnceAndEndsWithTheLater) {
  const std::string lsof = "COMMAND PID\nDemo 9 me 3u IPv4 1 0t0 TCP 127.0.0.1:1->127.0.0.1:2 (ESTABLISHED)\n";
  const auto nettop = exited(0, ",bytes_in,bytes_out,\nDemo.9,10,20,\n");
  // Four rounds: either tool ends first, and lsof either answers or times out. The callback must
  // wait for the second end even when the first was the time-out that already settles the result.
  for (const bool lsof_first : {true, false}) {
    for (const bool lsof_ran : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "lsof first " << lsof_first << ", lsof ran " << lsof_ran);
      testing::DeferredTools tools;
      std::optional<std::optional<NetworkSnapshot>> got;
      sample_network(tools.tools(), 9, [&](std::optional<NetworkSnapshot> snapshot) { got.emplace(std::move(snapshot)); });
      EXPECT_EQ(tools.running("nettop") + tools.running("lsof"), 2u);
      const auto lsof_run = lsof_ran ? exited(0, lsof) : testing::ended(ChildRun::End::TimedOut);
      ASSERT_TRUE(lsof_first ? tools.end("lsof", "9", lsof_run) : tools.end("nettop", "9", nettop));
      EXPECT_FALSE(got);
      ASSERT_TRUE(lsof_first ? tools.end("nettop", "9", nettop) : tools.end("lsof", "9", lsof_run));
      ASSERT_TRUE(got);
      if (!lsof_ran) {
        EXPECT_FALSE(*got);  // the totals go with it
        continue;
      }
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->received_bytes, 10u);
      EXPECT_EQ((*got)->sent_bytes, 20u);
      EXPECT_EQ((*got)->connection_count, 1u);
    }
  }
}

// The registry takes its runner from tools, so tools must be declared first. Both probes answer
// nothing, which keeps real processes that happen to have pid 20 or 30 out of the test: the
// figures come from the ps rows.
struct SnapshotFixture {
  ScriptedTools tools;
  PerformanceRegistry registry;
  explicit SnapshotFixture(std::string table)
      : tools(host(std::move(table))),
        registry(tools.tools().paths, tools.tools().run, Clocks::system(),
                 ProcessProbes{[](std::int32_t) { return std::nullopt; }, [](std::int32_t) { return std::nullopt; }}) {}

  // The callback has run by the time snapshot returns, as the tools answer at once; otherwise got
  // would be empty when it is read.
  SimulatorPerformanceSnapshot take(std::optional<ForegroundProcess> front, std::optional<std::int32_t> pid) {
    std::optional<error::AppResult<SimulatorPerformanceSnapshot>> got;
    registry.snapshot(kUdid, front, pid, 120000, 5, 0, [&](auto result) { got.emplace(std::move(result)); });
    EXPECT_TRUE(got && got->ok());
    return std::move(**got);
  }
};

TEST(Snapshot, SelectsThePidTheForegroundOrTheFirstProcess) {
  const std::string table = ps_row(20, 3.0, kDev + "b.app/b") + ps_row(21, 4.0, kDev + "a.app/a") +
                            ps_row(30, 1.0, "/Applications/Front.app/Front");
  SnapshotFixture f(table);
  const auto first = f.take(std::nullopt, std::nullopt);
  ASSERT_EQ(first.processes.size(), 2u);
  // The list does not follow the table: pid 21 comes before pid 20, and the first listed process
  // is the pick when nothing else is asked for.
  EXPECT_EQ(first.processes[0].process, "a");
  EXPECT_EQ(first.selected_pid, 21);
  ASSERT_TRUE(first.current);
  EXPECT_EQ(first.current->cpu_percent, 4.0);
  EXPECT_EQ(first.current->memory_resident_bytes, 102400u);
  EXPECT_TRUE(first.warnings.empty());
  EXPECT_LE(first.sampled_at, first.current->timestamp_ms);

  // The foreground, absent from the table's device rows, is added from its own ps row.
  const auto front = f.take(ForegroundProcess{30, "com.example.front", "Front"}, std::nullopt);
  ASSERT_EQ(front.processes.size(), 3u);
  EXPECT_TRUE(front.processes[0].is_foreground);
  EXPECT_EQ(front.selected_pid, 30);
  EXPECT_TRUE(front.current->network_endpoints.empty());
  EXPECT_EQ(front.current->network_connection_count, 0u);  // measured: lsof found no socket

  const auto stranger = f.take(std::nullopt, 999);
  EXPECT_EQ(stranger.processes.size(), 2u);
  EXPECT_FALSE(stranger.selected_pid);
  EXPECT_FALSE(stranger.current);
  EXPECT_TRUE(stranger.history.empty());

  // Only the selected process is measured on the network.
  std::size_t network_runs = 0;
  for (const auto& call : *f.tools.calls) network_runs += call.program == "lsof";
  // One lsof run for each of the first two passes, none for the stranger.
  EXPECT_EQ(network_runs, 2u);
}

// lsof's answer for one pid: one established socket whose local port is that pid.
ChildRun socket_of(int pid) {
  // The port repeats the pid so that the endpoint text in a snapshot tells whose measurement it
  // holds.
  const auto p = std::to_string(pid);
  return exited(0, "COMMAND PID\nApp " + p + " me 3u IPv4 1 0t0 TCP 127.0.0.1:" + p + "->127.0.0.1:2 (ESTABLISHED)\n");
}

// A registry whose tools end when the test ends them, over a device with processes 20 and 21.
struct DeferredFixture {
  // Declared before registry, which takes its runner from it; the copied runner shares the pending
  // list, so ending a run here reaches the registry's callback.
  testing::DeferredTools tools;
  PerformanceRegistry registry{tools.tools().paths, tools.tools().run, Clocks::system(),
                               ProcessProbes{[](std::int32_t) { return std::nullopt; }, [](std::int32_t) { return std::nullopt; }}};
  const std::string both = ps_row(20, 3.0, kDev + "b.app/b") + ps_row(21, 4.0, kDev + "a.app/a");
  std::optional<error::AppResult<SimulatorPerformanceSnapshot>> got;

  void end_network(int pid) {
    EXPECT_TRUE(tools.end("lsof", std::to_string(pid), socket_of(pid)));
    EXPECT_TRUE(tools.end("nettop", std::to_string(pid), exited(1, "")));
  }
};

TEST(Snapshot, MeasuresTheProcessMeasuredLastTimeBesideTheTable) {
  DeferredFixture f;
  auto take = [&] {
    f.got.reset();
    f.registry.snapshot(kUdid, std::nullopt, std::nullopt, 120000, 5, 0, [&](auto result) { f.got.emplace(std::move(result)); });
  };
  auto endpoint = [&]() -> std::string {
    if (!f.got || !f.got->ok() || !(*f.got)->current || (*f.got)->current->network_endpoints.empty()) return "";
    return (*f.got)->current->network_endpoints[0];
  };

  // The first pass learns its pick from the table only.
  take();
  EXPECT_EQ(f.tools.pending->size(), 1u);
  ASSERT_TRUE(f.tools.end("ps", "-axo", exited(0, f.both)));
  f.end_network(21);
  EXPECT_EQ(endpoint(), "TCP 127.0.0.1:21->127.0.0.1:2 (ESTABLISHED)");

  // The next measures that process while the table is read, and waits for the measurement.
  take();
  EXPECT_EQ(f.tools.running("ps") + f.tools.running("lsof") + f.tools.running("nettop"), 3u);
  ASSERT_TRUE(f.tools.end("ps", "-axo", exited(0, f.both)));
  // The table is in, but the runs for 21 are still pending, so no snapshot is handed out yet.
  EXPECT_FALSE(f.got);
  f.end_network(21);
  EXPECT_EQ(endpoint(), "TCP 127.0.0.1:21->127.0.0.1:2 (ESTABLISHED)");
  EXPECT_TRUE(f.tools.pending->empty());

  // Once that process has gone, the process the pass selects is measured, not the guess.
  take();
  ASSERT_TRUE(f.tools.end("ps", "-axo", exited(0, ps_row(20, 3.0, kDev + "b.app/b"))));
  // The new table lacks 21, so lsof and nettop start again for 20. Four network runs are now
  // pending, and the snapshot needs only these two.
  f.end_network(20);
  EXPECT_EQ(endpoint(), "TCP 127.0.0.1:20->127.0.0.1:2 (ESTABLISHED)");
  f.end_network(21);  // the early runs end unused
  EXPECT_EQ(endpoint(), "TCP 127.0.0.1:20->127.0.0.1:2 (ESTABLISHED)");
}

TEST(Snapshot, BesideReadsTheTableWhileItsInputsAreFound) {
  DeferredFixture f;
  // Keeps the function through which the pass receives its inputs, so the test can call it before
  // or after the table ends.
  std::function<void(SnapshotInputs)> give;
  auto take = [&] {
    f.got.reset();
    f.registry.snapshot_beside(kUdid, [&](std::function<void(SnapshotInputs)> g) { give = std::move(g); }, std::nullopt,
                             120000, [&](auto result) { f.got.emplace(std::move(result)); });
  };

  // Nothing measured before: the table alone runs, and the pass waits for its inputs.
  take();
  EXPECT_EQ(f.tools.pending->size(), 1u);
  ASSERT_TRUE(f.tools.end("ps", "-axo", exited(0, f.both)));
  // Without inputs the pass cannot tell whether a foreground will be selected, so it measures
  // nothing yet.
  EXPECT_EQ(f.tools.pending->size(), 0u);
  give({std::nullopt, 5, 0});
  f.end_network(21);
  ASSERT_TRUE(f.got && f.got->ok());
  EXPECT_EQ((*f.got)->selected_pid, 21);
  EXPECT_EQ((*f.got)->current->hang.state, "responsive");  // the frame signal came with the inputs

  // Then the process measured last is measured beside the table, before the inputs come.
  take();
  EXPECT_EQ(f.tools.running("ps") + f.tools.running("lsof") + f.tools.running("nettop"), 3u);
  give({std::nullopt, 5, 0});
  ASSERT_TRUE(f.tools.end("ps", "-axo", exited(0, f.both)));
  EXPECT_FALSE(f.got);
  f.end_network(21);
  ASSERT_TRUE(f.got && f.got->ok());
  EXPECT_EQ((*f.got)->current->network_endpoints, std::vector<std::string>{"TCP 127.0.0.1:21->127.0.0.1:2 (ESTABLISHED)"});
  EXPECT_TRUE(f.tools.pending->empty());

  // A foreground found meanwhile is selected, listed from its own ps row and measured itself.
  take();
  ASSERT_TRUE(f.tools.end("ps", "-axo", exited(0, f.both)));
  // Foreground 30 is not in the table and overrides the guess of 21. Frame sequence 0 means no
  // frame signal, hence the unknown hang state at the end.
  give({ForegroundProcess{30, "com.example.front", "Front"}, 0, 0});
  for (int run = 0; run < 2; ++run)  // the listing's row, then the sample's
    ASSERT_TRUE(f.tools.end("ps", "30", exited(0, ps_row(30, 1.0, "/Applications/Front.app/Front"))));
  f.end_network(30);
  f.end_network(21);  // the early runs end unused
  ASSERT_TRUE(f.got && f.got->ok());
  EXPECT_EQ((*f.got)->selected_pid, 30);
  EXPECT_EQ((*f.got)->foreground_process, (ForegroundProcess{30, "com.example.front", "Front"}));
  ASSERT_EQ((*f.got)->processes.size(), 3u);
  EXPECT_TRUE((*f.got)->processes[0].is_foreground);
  EXPECT_EQ((*f.got)->current->network_endpoints, std::vector<std::string>{"TCP 127.0.0.1:30->127.0.0.1:2 (ESTABLISHED)"});
  EXPECT_EQ((*f.got)->current->hang.state, "unknown");
}

TEST(Snapshot, WarnsWhenNoProcessMatches) {
  SnapshotFixture f(ps_row(20, 3.0, "/elsewhere/x.app/x"));
  // Pid 20 is in the table but its path is not the device's, so even an explicit request selects
  // nothing.
  const auto empty = f.take(std::nullopt, 20);
  EXPECT_TRUE(empty.processes.empty());
  EXPECT_EQ(empty.warnings, std::vector<std::string>{"No simulator app process matched this UDID yet."});
  EXPECT_FALSE(empty.selected_pid);
  EXPECT_FALSE(empty.current);
}

}  // namespace
}  // namespace kelmora::performance

// The lsof scan and the order of the two sources, with the tools' outputs given: which names
// count, which candidates survive, and what each tool failure gives.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"
#include "webkit/socket_discovery.hpp"

namespace kelmora::webkit {
namespace {

constexpr const char* kUdid = "0D4E5A4C-3B1A-4C56-9E7B-2F6D1C8A9E01";
// Starts with a slash, so a directory can be put directly in front of it.
constexpr std::string_view kSocket = "/com.apple.webinspectord_sim.socket";

// `existing` takes the place of the disk, and `expected` is compared in order, so sorting is
// checked as well.
struct ScanCase {
  std::string name;
  std::string output;
  std::set<std::string> existing;
  std::vector<std::string> expected;
};

TEST(LsofScan, CandidatesFromBelongingProcesses) {
  // The trailing /data gives the UDID the closing slash that the device pattern needs.
  const std::string dev = std::string("/Users/u/Library/Developer/CoreSimulator/Devices/") + kUdid + "/data";
  // Neither launchd path contains the UDID, so they can be tied to the device only through another
  // name held by the same process.
  const std::string a = "/private/tmp/com.apple.launchd.A" + std::string(kSocket);
  const std::string b = "/private/tmp/com.apple.launchd.B" + std::string(kSocket);
  // Whether a process belongs is settled over all its names: p2 in the duplicate case lists the
  // socket before the device path and still counts. In the case with an early n line, the names
  // before p1 are dropped, which leaves p1 with socket b and no device path, so nothing is found.
  // For the type suffix, both spellings are in `existing`, so neither a missing file nor trimming
  // the suffix can explain the empty result.
  const std::vector<ScanCase> cases = {
      {"socket path without the UDID counts through another name of its process",
       "p100\nn" + dev + "/Library\nn" + a + "\n", {a}, {a}},
      {"process without a device pattern contributes nothing", "p100\nn" + a + "\n", {a}, {}},
      {"SimDevice pattern marks the process too",
       "p7\nn/x/CoreSimulator.SimDevice." + std::string(kUdid) + "/y\nn" + a + "\n", {a}, {a}},
      {"same path from two processes is given once",
       "p1\nn" + dev + "\nn" + a + "\np2\nn" + a + "\nn" + dev + "\n", {a}, {a}},
      {"different paths sort in byte order", "p1\nn" + dev + "\nn" + b + "\np2\nn" + a + "\nn" + dev + "\n",
       {a, b}, {a, b}},
      {"a path that no longer exists is dropped", "p1\nn" + dev + "\nn" + b + "\nn" + a + "\n", {a}, {a}},
      {"an n line before any p line is skipped", "n" + a + "\nn" + dev + "\np1\nn" + b + "\n", {a, b}, {}},
      {"the UDID's case is not changed",
       "p1\nn/Devices/0d4e5a4c-3b1a-4c56-9e7b-2f6d1c8a9e01/\nn" + a + "\n", {a}, {}},
      {"the device pattern needs its closing slash",
       "p1\nn/Devices/" + std::string(kUdid) + "\nn" + a + "\n", {a}, {}},
      {"other field lines and empty lines are skipped", "\np1\nfcwd\nt unix\n\nn" + dev + "/\nn" + a + "\n", {a}, {a}},
      {"the name alone is a candidate", "p1\nn" + dev + "/\nncom.apple.webinspectord_sim.socket\n",
       {"com.apple.webinspectord_sim.socket"}, {"com.apple.webinspectord_sim.socket"}},
      {"Linux's type suffix is not a socket name", "p1\nn" + dev + "/\nn" + a + " type=STREAM\n",
       {a, a + " type=STREAM"}, {}},
      {"an empty process identifier is a process", "p\nn" + dev + "/\nn" + a + "\n", {a}, {a}},
  };
  for (const auto& c : cases) {
    const auto processes = scan_lsof_processes(c.output, kUdid);
    const auto found = lsof_socket_candidates(processes, [&](const std::string& p) { return c.existing.contains(p); });
    EXPECT_EQ(found, c.expected) << c.name;
  }
}

// The key is the text after p, so 042 keeps its zero. Its first name both marks the process and is
// a socket path, which makes /b the second entry. Process 9 has no names but still gets an entry.
TEST(LsofScan, ProcessesKeyedByTheirTextAndNamesInOrder) {
  const auto processes = scan_lsof_processes(
      "p042\nn/a/Devices/" + std::string(kUdid) + "/x" + std::string(kSocket) + "\nn/b" + std::string(kSocket) + "\np9\n",
      kUdid);
  ASSERT_EQ(processes.size(), 2u);
  ASSERT_TRUE(processes.contains("042"));
  EXPECT_TRUE(processes.at("042").belongs_to_simulator);
  EXPECT_EQ(processes.at("042").socket_paths.size(), 2u);
  EXPECT_EQ(processes.at("042").socket_paths[1], "/b" + std::string(kSocket));
  EXPECT_FALSE(processes.at("9").belongs_to_simulator);
}

// ---- the two sources, with scripted tool runs ------------------------------------------------

runtime::ChildRun exited(int status, std::string out, std::string err = "") {
  runtime::ChildRun run;
  // Exited says only that the tool ran to its end; a failing tool is told apart by its status.
  run.end = runtime::ChildRun::End::Exited;
  run.output = {status, std::move(out), std::move(err)};
  return run;
}
// For runs without an exit status: `reason` is given for a tool that did not start and stays empty
// for a time-out.
runtime::ChildRun ended(runtime::ChildRun::End end, std::string reason = "") {
  runtime::ChildRun run;
  run.end = end;
  run.start_error = std::move(reason);
  return run;
}

// Plays back `runs` in order, one for each tool call, and records each command line in `calls`.
// The runner captures `this`, so the object must outlive every runner it hands out.
struct Scripted {
  std::deque<runtime::ChildRun> runs;
  std::vector<std::vector<std::string>> calls;
  ToolRunner runner() {
    return [this](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout, ToolDone done) {
      EXPECT_EQ(timeout, std::chrono::milliseconds(5000));
      args.insert(args.begin(), program);
      calls.push_back(std::move(args));
      // On failure this returns from the lambda without calling `done`, so the caller's result
      // stays unset and its own check fails too.
      ASSERT_FALSE(runs.empty()) << "unexpected run of " << program;
      auto run = std::move(runs.front());
      // The entry is removed before `done` runs, because `done` may start the next tool at once
      // and re-enter this lambda, which must then find the next entry at the front.
      runs.pop_front();
      done(std::move(run));
    };
  }
};

// `-F pn` makes lsof print the process and name fields, the p and n lines that the scan reads.
const std::vector<std::string> kLsofCall = {"/usr/sbin/lsof", "-nP", "-U", "-F", "pn"};
const std::vector<std::string> kXcrunCall = {"/usr/bin/xcrun", "simctl", "spawn", kUdid, "launchctl", "getenv",
                                             "RWI_LISTEN_SOCKET"};

TEST(SocketDiscovery, SourcesInOrderAndWhatEachFailureGives) {
  testing::TempDir dir;
  // This path holds the device pattern and ends in the socket name, so a single n line is enough
  // for lsof to find it. The launchd path has no UDID and can only come from xcrun.
  const auto lsof_socket = (dir.path() / "Devices" / kUdid / "tmp/com.apple.webinspectord_sim.socket").string();
  const auto launchd_socket = (dir.path() / "launchd/com.apple.webinspectord_sim.socket").string();
  for (const auto& path : {lsof_socket, launchd_socket}) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Discovery is given no existence check here, so the files have to be on disk. Empty regular
    // files are enough.
    std::ofstream(path) << "";
  }
  // Exists but has the wrong name, so its refusal cannot come from a missing file.
  const auto other_file = (dir.path() / "launchd/other").string();
  std::ofstream(other_file) << "";
  using Found = error::AppResult<std::optional<std::string>>;
  struct Case {
    std::string name;
    std::vector<runtime::ChildRun> runs;
    Found expected;
  };
  const std::string belonging = "p1\nn" + lsof_socket + "\n";
  // An lsof that cannot start or times out is an error and ends the search. One that exits with a
  // failure or lists nothing suitable hands over to launchd, where every failure means no socket
  // and not an error. The padded launchd answer, with leading spaces and a carriage return, must
  // still give the bare path.
  const std::vector<Case> cases = {
      {"lsof finds it; xcrun is not run", {exited(0, belonging)}, Found(std::optional<std::string>(lsof_socket))},
      {"lsof missing fails without the fallback",
       {ended(runtime::ChildRun::End::NotStarted, "No such file or directory")},
       Found(error::AppError::native("Unable to run lsof: No such file or directory"))},
      {"lsof time-out fails", {ended(runtime::ChildRun::End::TimedOut)},
       Found(error::AppError::native("Timed out listing webinspectord sockets."))},
      {"lsof failing goes to launchd", {exited(1, "", "lsof: boom\n"), exited(0, launchd_socket + "\n")},
       Found(std::optional<std::string>(launchd_socket))},
      {"lsof finding nothing goes to launchd", {exited(0, "p1\nn/elsewhere" + std::string(kSocket) + "\n"),
                                                exited(0, "  " + launchd_socket + "\r\n")},
       Found(std::optional<std::string>(launchd_socket))},
      {"launchd naming another file gives nothing", {exited(0, ""), exited(0, other_file + "\n")},
       Found(std::optional<std::string>())},
      {"launchd naming a missing socket gives nothing",
       {exited(0, ""), exited(0, dir.path().string() + "/gone" + std::string(kSocket))},
       Found(std::optional<std::string>())},
      {"xcrun failing gives nothing", {exited(0, ""), exited(148, "", "Invalid device\n")},
       Found(std::optional<std::string>())},
      {"xcrun time-out gives nothing", {exited(0, ""), ended(runtime::ChildRun::End::TimedOut)},
       Found(std::optional<std::string>())},
      {"xcrun not started gives nothing", {exited(0, ""), ended(runtime::ChildRun::End::NotStarted, "denied")},
       Found(std::optional<std::string>())},
  };
  for (const auto& c : cases) {
    Scripted tools{{c.runs.begin(), c.runs.end()}, {}};
    // Stays empty unless the callback runs, which keeps a missing answer apart from an answer of
    // no socket.
    std::optional<Found> result;
    discover_webinspector_socket(tools.runner(), kUdid, [&](Found found) { result = std::move(found); });
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->ok(), c.expected.ok()) << c.name;
    if (c.expected.ok() && result->ok()) {
      // The first dereference reaches the AppResult, the second its optional path, so two results
      // without a socket compare equal.
      EXPECT_EQ(**result, *c.expected) << c.name;
    }
    if (!c.expected.ok() && !result->ok()) {
      EXPECT_EQ(result->error(), c.expected.error()) << c.name;
    }
    // Together with the check for unexpected runs in `Scripted`, this fixes the exact number of
    // tool calls: a skipped fallback leaves an entry behind, and an xcrun call after lsof
    // succeeded finds none.
    EXPECT_TRUE(tools.runs.empty()) << c.name;
    ASSERT_FALSE(tools.calls.empty());
    EXPECT_EQ(tools.calls[0], kLsofCall) << c.name;
    // A second call is recorded only in the cases that reach the launchd fallback.
    if (tools.calls.size() > 1) {
      EXPECT_EQ(tools.calls[1], kXcrunCall) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelmora::webkit

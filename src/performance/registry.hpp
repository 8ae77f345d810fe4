#pragma once
// The service's per-process performance state: the counters of each process's previous sample,
// a ten-minute history of its samples and the display-frame progress of selected processes;
// the merge of one pass's raw measurements into samples with their hang verdict; and the
// process list and snapshot of one simulator.
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/app_error.hpp"
#include "performance/host_tools.hpp"
#include "performance/records.hpp"
#include "runtime/child_run.hpp"

namespace kelmora::performance {

//! Wall-clock Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();

inline constexpr std::size_t kMaxHistorySamples = 720;
inline constexpr std::uint64_t kHistoryMs = 600000;
inline constexpr std::size_t kMeasuredDevices = 64;

//! The clocks a merge reads (injectable for tests).
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::uint64_t()> wall_ms;
  static Clocks system();
};

//! One process: its id and its start time (0 when unknown), so a reused pid is another process.
struct ProcessKey {
  std::int32_t pid = 0;
  std::uint64_t start_time = 0;
  auto operator<=>(const ProcessKey&) const = default;
};

struct ProcessCounters {
  std::optional<std::uint64_t> cpu_time_nanos;
  std::optional<std::uint64_t> disk_read_bytes;
  std::optional<std::uint64_t> disk_written_bytes;
  std::optional<std::uint64_t> network_received_bytes;
  std::optional<std::uint64_t> network_sent_bytes;
  std::chrono::steady_clock::time_point at;
  std::uint64_t at_ms = 0;
};

struct FrameProgress {
  std::uint64_t sequence = 0;
  std::uint64_t changed_at_ms = 0;
};

struct PerformanceState {
  std::map<ProcessKey, ProcessCounters> counters_by_pid;
  std::map<ProcessKey, std::deque<PerformanceSample>> history_by_pid;
  std::map<ProcessKey, FrameProgress> frame_progress_by_pid;
  //! The start time last seen for each pid: a new one drops the old process's entries.
  std::map<std::int32_t, std::uint64_t> start_time_by_pid;
};

//! The hang verdict of one sample; updates `progress` for a selected one.
HangStatus decide_hang(bool selected, std::uint64_t frame_sequence, std::uint64_t fallback_frame_ms,
                       FrameProgress& progress, double cpu_percent, std::uint64_t now_ms);

struct MergeResult {
  std::optional<PerformanceSample> current;
  std::vector<PerformanceSample> history;
};

//! What a sampling pass reads of a process besides the tools: its resource usage and its
//! start time (the platform's process table by default).
struct ProcessProbes {
  std::function<std::optional<ResourceUsage>(std::int32_t pid)> usage;
  std::function<std::optional<std::uint64_t>(std::int32_t pid)> start_time;
  //! The platform's probes; under the test setting `KELMORA_TEST_PROCESS_CPU_DIR` a process
  //! with a file `<pid>` there (its CPU time in nanoseconds) has that CPU time.
  static ProcessProbes host();
};

//! The history window of a performance request: 120000 ms when absent, else within
//! 10000..600000 ms.
std::uint64_t history_window_ms(std::optional<std::uint64_t> requested);

using ProcessesDone = std::function<void(error::AppResult<std::vector<PerformanceProcess>>)>;
using SnapshotDone = std::function<void(error::AppResult<SimulatorPerformanceSnapshot>)>;

//! What a pass needs from outside the registry: the app in front and the display's frame signal.
struct SnapshotInputs {
  std::optional<ForegroundProcess> foreground;
  std::uint64_t frame_sequence = 0;
  std::uint64_t last_frame_ms = 0;
};
//! Calls its argument exactly once, from any thread, with the inputs.
using SnapshotInputsSource = std::function<void(std::function<void(SnapshotInputs)>)>;

class PerformanceRegistry {
 public:
  //! A registry that runs `tools` through `run` (each tool under its own time-out).
  PerformanceRegistry(HostTools tools, runtime::ToolRunner run, Clocks clocks = Clocks::system(),
                      ProcessProbes probes = ProcessProbes::host());

  //! Turns one pass's raw samples into samples, in order, under the registry lock.
  MergeResult merge_samples(std::vector<RawPerformanceSample> raw, bool selection, std::int32_t selected_pid,
                            std::uint64_t frame_sequence, std::uint64_t fallback_frame_ms, std::uint64_t window_ms) const;

  //! The simulator's processes (foreground first, then by name), or the table's error.
  void list_processes(std::string udid, std::optional<ForegroundProcess> foreground, ProcessesDone done) const;

  //! One performance pass over the simulator's processes, without the log events.
  void snapshot(std::string udid, std::optional<ForegroundProcess> foreground, std::optional<std::int32_t> pid,
                std::uint64_t window_ms, std::uint64_t frame_sequence, std::uint64_t last_frame_ms,
                SnapshotDone done) const;

  //! The same pass, whose inputs `inputs` finds meanwhile: the host's process table and the
  //! network of the process this device's last pass measured are read beside it.
  void snapshot_beside(std::string udid, SnapshotInputsSource inputs, std::optional<std::int32_t> pid,
                       std::uint64_t window_ms, SnapshotDone done) const;

  const HostTools& tools() const { return context_->tools; }
  const runtime::ToolRunner& runner() const { return context_->run; }

  //! A copy of the state, for tests and diagnostics.
  PerformanceState state_copy() const;

  struct Context {
    HostTools tools;
    runtime::ToolRunner run;
    Clocks clocks;
    ProcessProbes probes;
    std::mutex mutex;
    PerformanceState state;
    //! The selected pid whose network each device's last snapshot measured (at most
    //! `kMeasuredDevices` devices), measured ahead by the next snapshot.
    std::map<std::string, std::int32_t> measured_pid_by_udid;
  };

 private:
  std::optional<std::int32_t> measured_pid(const std::string& udid) const;
  void run_snapshot(std::string udid, SnapshotInputsSource inputs, std::optional<std::int32_t> pid,
                    std::optional<std::int32_t> early_pid, std::uint64_t window_ms, SnapshotDone done) const;

  std::shared_ptr<Context> context_;
};

}  // namespace kelmora::performance

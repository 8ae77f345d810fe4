/*
 * Merges the raw measurements of one sampling pass into finished samples and stores what the next
 * pass compares against. CPU percentages and byte rates are differences between a process's
 * counters now and those kept from its previous sample, so a first sample has no rates and falls
 * back to the CPU figure of ps. `merge_samples` does this work and asks `decide_hang` for the
 * verdict on each sample. State and clocks sit in one shared context behind a mutex, so copies of
 * a registry see the same histories.
 */
#include "performance/registry.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "env/settings.hpp"
#include "platform/process_table.hpp"
#include "text/decimal.hpp"

namespace kelmora::performance {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kNotSelected = "Hang signal is tracked for the selected app process.";
constexpr std::string_view kUnknown = "No display frame signal is available yet.";
constexpr std::string_view kBusy = "Display frames have not changed while the process is using CPU.";
constexpr std::string_view kQuiet = "Display frames have not changed and the process is mostly idle.";
constexpr std::string_view kResponsive = "Display frame progress is recent.";

// NaN needs its own test because every comparison with it is false, so `value < 0` alone would let
// it through.
double ps_percent(double value) { return std::isnan(value) || value < 0 ? 0.0 : value; }

// Bytes per second between two passes, or none unless both passes have the counter. The elapsed
// time is at least 1 ms, so a wall clock that stood still or went back cannot cause a division by
// zero, and a counter that shrank gives 0 instead of wrapping. From 1000 to 4000 bytes in 1500 ms
// the rate is 3000 / 1.5 = 2000.
std::optional<double> rate(const std::optional<std::uint64_t>& previous, const std::optional<std::uint64_t>& current,
                           std::uint64_t previous_ms, std::uint64_t now_ms) {
  if (!previous || !current) return std::nullopt;
  const std::uint64_t elapsed_ms = std::max<std::uint64_t>(now_ms > previous_ms ? now_ms - previous_ms : 0, 1);
  const std::uint64_t delta = *current > *previous ? *current - *previous : 0;
  return static_cast<double>(delta) / (static_cast<double>(elapsed_ms) / 1000.0);
}

}  // namespace

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count would turn into a huge number in the unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Clocks Clocks::system() { return {[] { return std::chrono::steady_clock::now(); }, [] { return now_ms(); }}; }

ProcessProbes ProcessProbes::host() {
  // Test setting: a folder whose file `<pid>` holds that process's CPU time in nanoseconds, so
  // that a test's busy or idle process does not depend on the CPU a loaded machine gives it.
  auto cpu_dir = env::get("KELMORA_TEST_PROCESS_CPU_DIR");
  // An empty setting counts as unset; otherwise the paths built below would start at the root
  // folder.
  if (cpu_dir && cpu_dir->empty()) cpu_dir.reset();
  return {[cpu_dir](std::int32_t pid) {
            auto usage = platform::process_usage(pid);
            // The file only overrides the CPU time of a process whose usage could be read; a
            // missing or unparsable file leaves the real figures in place.
            if (!usage || !cpu_dir) return usage;
            std::ifstream file(*cpu_dir + "/" + std::to_string(pid));
            if (!file) return usage;
            std::ostringstream text;
            text << file.rdbuf();
            std::string nanos = text.str();
            while (!nanos.empty() && (nanos.back() == '\n' || nanos.back() == ' ')) nanos.pop_back();
            const auto value = text::parse_decimal<std::uint64_t>(nanos);
            if (!value.ok()) return usage;
            // The merge adds user and system time, so the whole value goes into one and the other
            // is zeroed to make the sum equal the file's number.
            usage->user_time_nanos = value.value;
            usage->system_time_nanos = 0;
            return usage;
          },
          [](std::int32_t pid) { return platform::process_start_time(pid); }};
}

// A request outside the range is moved to the nearer bound, not refused: 5000 becomes 10000 and
// 900000 becomes 600000. The upper bound is the age at which the merge drops history.
std::uint64_t history_window_ms(std::optional<std::uint64_t> requested) {
  if (!requested) return 120000;
  return std::clamp<std::uint64_t>(*requested, 10000, kHistoryMs);
}

// Judges by how long the frame sequence has stood still, together with CPU use. With an unchanged
// sequence last seen to move at 100000 and now at 106000, `stale` is 6000: 45 % CPU gives "busy",
// while 2 % is still "responsive" until 8000 ms have passed. From 5 % up to just under 30 % the
// verdict stays "responsive" however long the frames stand still.
HangStatus decide_hang(bool selected, std::uint64_t frame_sequence, std::uint64_t fallback_frame_ms,
                       FrameProgress& progress, double cpu_percent, std::uint64_t now_ms) {
  if (!selected) return {"not-selected", std::nullopt, std::string(kNotSelected)};
  if (frame_sequence == 0) return {"unknown", std::nullopt, std::string(kUnknown)};
  std::uint64_t changed_at = progress.changed_at_ms;
  // A moved sequence restarts the stale time at this pass's clock, so progress is dated by when a
  // pass noticed it.
  if (frame_sequence != progress.sequence) {
    progress.sequence = frame_sequence;
    progress.changed_at_ms = changed_at = now_ms;
  }
  if (changed_at == 0) progress.changed_at_ms = changed_at = std::max(now_ms, fallback_frame_ms);
  // A change dated later than now, as after a clock step backwards, counts as fresh instead of
  // wrapping around.
  const std::uint64_t stale = changed_at > now_ms ? 0 : now_ms - changed_at;
  if (cpu_percent >= 30.0 && stale >= 5000) return {"busy", stale, std::string(kBusy)};
  if (cpu_percent < 5.0 && stale >= 8000) return {"quiet", stale, std::string(kQuiet)};
  return {"responsive", stale, std::string(kResponsive)};
}

PerformanceRegistry::PerformanceRegistry(HostTools tools, runtime::ToolRunner run, Clocks clocks, ProcessProbes probes)
    : context_(std::make_shared<Context>()) {
  context_->tools = std::move(tools);
  context_->run = std::move(run);
  context_->clocks = std::move(clocks);
  context_->probes = std::move(probes);
}

PerformanceState PerformanceRegistry::state_copy() const {
  std::lock_guard lock(context_->mutex);
  return context_->state;
}

// The lock is held for the whole merge, clock calls included, so an injected clock must not call
// back into the registry. The method is const, yet it changes the state behind the shared context.
MergeResult PerformanceRegistry::merge_samples(std::vector<RawPerformanceSample> raw, bool selection,
                                               std::int32_t selected_pid, std::uint64_t frame_sequence,
                                               std::uint64_t fallback_frame_ms, std::uint64_t window_ms) const {
  std::lock_guard lock(context_->mutex);
  PerformanceState& state = context_->state;
  // The monotonic time measures the CPU interval, so a step of the wall clock does not distort the
  // percentage; the wall time stamps samples and serves the rates and the history limits.
  const auto now = context_->clocks.monotonic();
  const std::uint64_t now_ms = context_->clocks.wall_ms();
  const std::uint64_t cut_off = now_ms > kHistoryMs ? now_ms - kHistoryMs : 0;

  MergeResult result;
  std::optional<ProcessKey> selected_key;
  for (auto& sample_in : raw) {
    // An unreadable start time becomes 0 and is compared like any other value, so going from a
    // known time to 0 also counts as a new process below.
    const ProcessKey key{sample_in.process_record.pid, sample_in.start_time.value_or(0)};
    // A pid that now names a process started at another time: the old process's entries go.
    if (auto seen = state.start_time_by_pid.find(key.pid); seen != state.start_time_by_pid.end() && seen->second != key.start_time) {
      const ProcessKey old{key.pid, seen->second};
      state.counters_by_pid.erase(old);
      state.history_by_pid.erase(old);
      state.frame_progress_by_pid.erase(old);
    }
    state.start_time_by_pid[key.pid] = key.start_time;

    ProcessCounters current;
    if (const auto& usage = sample_in.usage) {
      // The sum stops at the largest value instead of wrapping, which would look like a counter
      // running backwards.
      current.cpu_time_nanos = usage->user_time_nanos > kMax - usage->system_time_nanos
                                   ? kMax
                                   : usage->user_time_nanos + usage->system_time_nanos;
      current.disk_read_bytes = usage->disk_read_bytes;
      current.disk_written_bytes = usage->disk_written_bytes;
    }
    if (const auto& network = sample_in.network) {
      current.network_received_bytes = network->received_bytes;
      current.network_sent_bytes = network->sent_bytes;
    }
    current.at = now;
    current.at_ms = now_ms;
    std::optional<ProcessCounters> previous;
    if (auto found = state.counters_by_pid.find(key); found != state.counters_by_pid.end()) {
      // The old counters must be copied out before they are overwritten, since all differences
      // below are taken against them.
      previous = found->second;
      found->second = current;
    } else {
      state.counters_by_pid.emplace(key, current);
    }

    PerformanceSample sample;
    sample.pid = key.pid;
    sample.timestamp_ms = now_ms;
    sample.cpu_percent = ps_percent(sample_in.ps_cpu_percent);
    if (previous && previous->cpu_time_nanos && current.cpu_time_nanos) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous->at).count();
      // Two passes at the same monotonic instant keep the ps figure, as there is no interval to
      // divide by.
      if (elapsed > 0) {
        const std::uint64_t used =
            *current.cpu_time_nanos > *previous->cpu_time_nanos ? *current.cpu_time_nanos - *previous->cpu_time_nanos : 0;
        // Tenths of a percent, rounded half away from zero.
        const double tenths = static_cast<double>(used) * 1000.0 / static_cast<double>(elapsed);
        // 123456789 ns used in 1000000000 ns gives 123.46 tenths, rounded to 123 and so 12.3 %. A
        // process busy on several cores can exceed 100 %.
        sample.cpu_percent = std::round(tenths) / 10.0;
      }
    }
    if (previous) {
      sample.disk_read_bytes_per_second = rate(previous->disk_read_bytes, current.disk_read_bytes, previous->at_ms, now_ms);
      sample.disk_write_bytes_per_second =
          rate(previous->disk_written_bytes, current.disk_written_bytes, previous->at_ms, now_ms);
      sample.network_received_bytes_per_second =
          rate(previous->network_received_bytes, current.network_received_bytes, previous->at_ms, now_ms);
      sample.network_sent_bytes_per_second =
          rate(previous->network_sent_bytes, current.network_sent_bytes, previous->at_ms, now_ms);
    }
    if (const auto& usage = sample_in.usage) {
      sample.memory_resident_bytes = usage->resident_bytes;
      sample.memory_footprint_bytes = usage->footprint_bytes;
      // The peak is reported as no lower than the current footprint, even if the kernel's recorded
      // maximum is behind it.
      sample.memory_peak_footprint_bytes = std::max(usage->footprint_bytes, usage->lifetime_max_footprint_bytes);
      sample.disk_read_bytes = usage->disk_read_bytes;
      sample.disk_write_bytes = usage->disk_written_bytes;
    } else {
      sample.memory_resident_bytes = sample_in.resident_bytes;
    }
    if (auto& network = sample_in.network) {
      sample.network_received_bytes = network->received_bytes;
      sample.network_sent_bytes = network->sent_bytes;
      sample.network_connection_count = network->connection_count;
      sample.network_established_connection_count = network->established_connection_count;
      sample.network_endpoints = std::move(network->endpoints);
    }
    const bool selected = selection && key.pid == selected_pid;
    if (selected) {
      // Indexing creates the progress entry on first selection, so only processes that were
      // selected get one.
      sample.hang = decide_hang(true, frame_sequence, fallback_frame_ms, state.frame_progress_by_pid[key],
                                sample.cpu_percent, now_ms);
    } else {
      FrameProgress unused;
      sample.hang = decide_hang(false, frame_sequence, fallback_frame_ms, unused, sample.cpu_percent, now_ms);
    }

    auto& history = state.history_by_pid[key];
    // The history takes a copy first, because a selected sample is moved into the result
    // afterwards.
    history.push_back(sample);
    while (!history.empty() && history.front().timestamp_ms < cut_off) history.pop_front();
    while (history.size() > kMaxHistorySamples) history.pop_front();
    if (selected) {
      result.current = std::move(sample);
      selected_key = key;
    }
  }

  if (selection && selected_key) {
    if (auto found = state.history_by_pid.find(*selected_key); found != state.history_by_pid.end()) {
      // With now at 500000 and a window of 120000, samples from 380000 on are returned; the stored
      // history itself is left uncut.
      const std::uint64_t from = now_ms > window_ms ? now_ms - window_ms : 0;
      for (const auto& sample : found->second)
        if (sample.timestamp_ms >= from) result.history.push_back(sample);
    }
  }
  return result;
}

}  // namespace kelmora::performance

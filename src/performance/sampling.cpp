/*
 * Runs the host tools for one performance pass and carries their results, callback by callback, to
 * the registry's merge. A pass reads the process table and waits for its inputs side by side,
 * picks the simulator's processes, chooses one of them, then measures each in turn. The network is
 * measured only for the chosen process, and starts early when its pid can be guessed. Tool
 * callbacks may arrive in either order, so each join stores its part under a mutex and the last
 * arrival goes on after releasing it. Pass data lives in shared objects that the pending callbacks
 * keep alive.
 */
#include "performance/sampling.hpp"

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "performance/process_table.hpp"
#include "performance/text.hpp"

namespace kelmora::performance {
namespace {

using runtime::ChildRun;

// A tool that timed out, could not start or printed too much does not count as exited, whatever
// its output holds.
bool exited_ok(const ChildRun& run) { return run.end == ChildRun::End::Exited && run.output.success(); }

// Lines that do not parse as a process row are skipped, so one odd line does not cost the whole
// table.
std::vector<PsProcess> parse_table(std::string_view text) {
  std::vector<PsProcess> rows;
  for (const auto& line : output_lines(text))
    if (auto row = parse_ps_line(line)) rows.push_back(std::move(*row));
  return rows;
}

// The selected process's network measurement, started beside the process table when a pass
// can tell that pid in advance. The pass claims it when it selects that pid; the result goes to
// whoever waits for it, or waits for its taker.
struct EarlyNetwork {
  std::int32_t pid = 0;
  std::mutex mutex;
  // Set under the mutex by the first claim, so the single result is not promised to two takers.
  bool claimed = false;
  // The outer optional tells whether the measurement has ended, the inner one whether it yielded
  // anything. A failed measurement is therefore a result too, and its taker is called with none
  // instead of waiting.
  std::optional<std::optional<NetworkSnapshot>> result;
  NetworkDone taker;

  static std::shared_ptr<EarlyNetwork> start(const Tools& tools, std::int32_t pid) {
    auto early = std::make_shared<EarlyNetwork>();
    early->pid = pid;
    sample_network(tools, pid, [early](std::optional<NetworkSnapshot> network) {
      std::unique_lock lock(early->mutex);
      // Nobody waits yet, so the result is kept for a later claim. If the pass selects another
      // pid, it is simply dropped with this object.
      if (!early->taker) {
        early->result = std::move(network);
        return;
      }
      auto taker = std::move(early->taker);
      // The taker continues the pass and can run for long, so it is called without the mutex held.
      lock.unlock();
      taker(std::move(network));
    });
    return early;
  }

  //! The measurement of `wanted`, once; empty when it is another pid's or already claimed.
  static NetworkSource claim(const std::shared_ptr<EarlyNetwork>& early, std::int32_t wanted) {
    if (!early || early->pid != wanted) return {};
    {
      std::lock_guard lock(early->mutex);
      if (early->claimed) return {};
      early->claimed = true;
    }
    // The returned source is for one call. It either hands over the stored result at once, on the
    // caller's thread, or leaves `done` to be called by the measurement when it ends.
    return [early](NetworkDone done) {
      std::unique_lock lock(early->mutex);
      if (!early->result) {
        early->taker = std::move(done);
        return;
      }
      auto network = std::move(*early->result);
      lock.unlock();
      done(std::move(network));
    };
  }
};

// The list's records in order, one raw sample each, then `done` with all of them.
struct PassState {
  Tools tools;
  ProcessProbes probes;
  std::vector<PerformanceProcess> processes;
  std::optional<std::int32_t> selected;
  std::shared_ptr<EarlyNetwork> early;
  // Rows by pid from the table already read, which spare `sample_process` another ps run for each
  // process.
  std::map<std::int32_t, PsProcess> table_rows;
  std::vector<RawPerformanceSample> samples;
  std::function<void(std::vector<RawPerformanceSample>)> done;
};

// Measures one process and calls itself from the callback, so processes are measured one after
// another and in list order. The number of finished samples is the index of the next process; each
// step must therefore add exactly one sample, even when its measurements failed. An empty list
// goes straight to `done`.
void sample_next(std::shared_ptr<PassState> pass) {
  const std::size_t index = pass->samples.size();
  if (index == pass->processes.size()) return pass->done(std::move(pass->samples));
  const PerformanceProcess& process = pass->processes[index];
  NetworkSource network;
  // Other processes keep an empty source, which `sample_process` takes as no network measurement
  // wanted.
  if (pass->selected && *pass->selected == process.pid) {
    // The early measurement is used if it was for this pid, finished or not; otherwise a new one
    // is started.
    network = EarlyNetwork::claim(pass->early, process.pid);
    if (!network)
      network = [tools = pass->tools, pid = process.pid](NetworkDone done) { sample_network(tools, pid, std::move(done)); };
  }
  std::optional<PsProcess> row;
  if (auto found = pass->table_rows.find(process.pid); found != pass->table_rows.end()) row = found->second;
  sample_process(pass->tools, pass->probes, process, std::move(network), std::move(row), [pass](RawPerformanceSample sample) {
    pass->samples.push_back(std::move(sample));
    sample_next(pass);
  });
}

}  // namespace

// Each way the run can fail becomes an error for the caller, unlike the lookups of single
// processes below, which report none. Output is parsed only after a successful exit.
void list_ps_processes(const Tools& tools, std::function<void(error::AppResult<std::vector<PsProcess>>)> done) {
  tools.run(tools.paths.ps, {"-axo", std::string(kPsColumns)}, kPsTimeout, [done = std::move(done)](ChildRun run) {
    switch (run.end) {
      case ChildRun::End::NotStarted:
        return done(error::AppError::native("Unable to list host processes: " + run.start_error));
      case ChildRun::End::TimedOut: return done(error::AppError::native("Timed out listing host processes."));
      case ChildRun::End::TooMuchOutput: return done(error::AppError::native("Unable to list host processes."));
      case ChildRun::End::Exited: break;
    }
    if (!run.output.success()) return done(error::AppError::native("Unable to list host processes."));
    done(parse_table(run.output.stdout_text));
  });
}

// A failed run and a pid that no longer exists both give none; callers cannot tell them apart. The
// first line that parses is taken, which also passes over lines that are no process row.
void ps_process_for_pid(const Tools& tools, std::int32_t pid, std::function<void(std::optional<PsProcess>)> done) {
  tools.run(tools.paths.ps, {"-p", std::to_string(pid), "-o", std::string(kPsColumns)}, kPsTimeout,
            [done = std::move(done)](ChildRun run) {
              if (!exited_ok(run)) return done(std::nullopt);
              for (const auto& line : output_lines(run.output.stdout_text))
                if (auto row = parse_ps_line(line)) return done(std::move(row));
              done(std::nullopt);
            });
}

void sample_network_totals(const Tools& tools, std::int32_t pid, std::function<void(NetworkTotals)> done) {
  tools.run(tools.paths.nettop, {"-P", "-L", "1", "-x", "-J", "bytes_in,bytes_out", "-p", std::to_string(pid)},
            kNetworkToolTimeout, [done = std::move(done)](ChildRun run) {
              // A failed nettop run gives default totals instead of an error, so the socket
              // measurement of lsof can still be reported.
              if (!exited_ok(run)) return done(NetworkTotals{});
              done(parse_nettop_network_totals(run.output.stdout_text));
            });
}

void sample_network(const Tools& tools, std::int32_t pid, std::function<void(std::optional<NetworkSnapshot>)> done) {
  // nettop and lsof run side by side, each under its own time-out; the later of the two ends
  // the measurement. nettop's totals count only when lsof ran.
  struct Join {
    std::mutex mutex;
    std::optional<NetworkTotals> totals;
    std::optional<ChildRun> lsof;
    std::function<void(std::optional<NetworkSnapshot>)> done;
    // Runs without the lock: by then both parts are stored and neither callback writes again. It
    // is reached once, from the callback that finds the other's part already there.
    void finish() {
      if (lsof->end != ChildRun::End::Exited) return done(std::nullopt);
      // lsof also exits with 1 when one of its selections (UDP, say) matched nothing; the
      // sockets it listed still count, and without any the counts are 0.
      done(parse_lsof_sockets(lsof->output.stdout_text, *totals));
    }
  };
  auto join = std::make_shared<Join>();
  join->done = std::move(done);
  sample_network_totals(tools, pid, [join](NetworkTotals totals) {
    std::unique_lock lock(join->mutex);
    // Storing the part and looking for the other one happen under the same lock; otherwise both
    // callbacks could miss each other, or both could finish.
    join->totals = totals;
    if (!join->lsof) return;
    lock.unlock();
    join->finish();
  });
  tools.run(tools.paths.lsof, {"-nP", "-a", "-p", std::to_string(pid), "-iTCP", "-iUDP"}, kNetworkToolTimeout,
            [join](ChildRun run) {
              std::unique_lock lock(join->mutex);
              join->lsof = std::move(run);
              if (!join->totals) return;
              lock.unlock();
              join->finish();
            });
}

// Adds the foreground process when the list lacks it, looking it up by pid with one more ps run.
// If that finds no row, the list is passed on unchanged.
void ensure_foreground_process(const Tools& tools, std::vector<PerformanceProcess> list, ForegroundProcess foreground,
                               std::function<void(std::vector<PerformanceProcess>)> done) {
  if (lists_foreground(list, foreground)) return done(std::move(list));
  const auto pid = static_cast<std::int32_t>(foreground.process_identifier);
  // Held through a pointer because the callback is not mutable: a vector captured by value would
  // be const there and would be copied instead of moved.
  auto held = std::make_shared<std::vector<PerformanceProcess>>(std::move(list));
  ps_process_for_pid(tools, pid, [held, foreground = std::move(foreground), done = std::move(done)](std::optional<PsProcess> row) {
    if (row) held->push_back(performance_process(std::move(*row), foreground));
    done(std::move(*held));
  });
}

void sample_process(const Tools& tools, const ProcessProbes& probes, PerformanceProcess process, NetworkSource network,
                    std::optional<PsProcess> table_row, std::function<void(RawPerformanceSample)> done) {
  // Copied before `process` is moved into the callback, as the ps lookup at the end still needs
  // it.
  const std::int32_t pid = process.pid;
  // The callback moves its captures out, so it can be run only once. It fills in whatever can be
  // read: a missing row leaves CPU at 0 and the resident size empty, and the sample is still
  // delivered.
  auto measure = [probes, process = std::move(process), network = std::move(network), pid,
                  done = std::move(done)](std::optional<PsProcess> row) mutable {
    RawPerformanceSample sample;
    sample.process_record = std::move(process);
    if (row) {
      sample.ps_cpu_percent = row->cpu_percent;
      if (row->resident_kib) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        // Converts KiB to bytes and stops at the largest value instead of wrapping; 2048 KiB gives
        // 2097152 bytes.
        sample.resident_bytes = *row->resident_kib > kMax / 1024 ? kMax : *row->resident_kib * 1024;
      }
    }
    sample.usage = probes.usage(pid);
    sample.start_time = probes.start_time(pid);
    // Without a source the sample is complete here. With one, it waits inside the callback until
    // the network result arrives.
    if (!network) return done(std::move(sample));
    network([sample = std::move(sample), done = std::move(done)](std::optional<NetworkSnapshot> measured) mutable {
      sample.network = std::move(measured);
      done(std::move(sample));
    });
  };
  // A row from the table is used at once; ps is run again only for a process the table did not
  // supply, such as a foreground process found by its own lookup.
  if (table_row) return measure(std::move(table_row));
  ps_process_for_pid(tools, pid, std::move(measure));
}

namespace {

// The simulator's processes, sorted, and the table rows they came from.
using SurveyDone = std::function<void(error::AppResult<std::vector<PerformanceProcess>>, std::map<std::int32_t, PsProcess>)>;

// Turns the host's table into the simulator's sorted process list, plus the raw rows that the
// sampling reuses. A table error is passed on with no rows.
void survey_table(const Tools& tools, error::AppResult<std::vector<PsProcess>> table, const std::string& udid,
                  const std::optional<ForegroundProcess>& foreground, SurveyDone done) {
  if (!table.ok()) return done(std::move(table).error(), {});
  std::map<std::int32_t, PsProcess> rows;
  for (const auto& row : *table)
    if (row.command.find(udid) != std::string::npos) rows.emplace(row.pid, row);
  // The foreground's row is added by pid, since its command need not contain the UDID; `emplace`
  // leaves a row that is already there.
  if (foreground)
    for (const auto& row : *table)
      if (row.pid == static_cast<std::int32_t>(foreground->process_identifier)) rows.emplace(row.pid, row);
  auto list = simulator_processes(std::move(*table), udid, foreground);
  if (!foreground) {
    sort_processes(list);
    return done(std::move(list), std::move(rows));
  }
  // Sorting waits until after this step, because a foreground process added at the end of the list
  // would otherwise stay out of order.
  ensure_foreground_process(tools, std::move(list), *foreground,
                            [done = std::move(done), rows = std::move(rows)](std::vector<PerformanceProcess> list) mutable {
                              sort_processes(list);
                              done(std::move(list), std::move(rows));
                            });
}

void survey(const Tools& tools, std::string udid, std::optional<ForegroundProcess> foreground, SurveyDone done) {
  list_ps_processes(tools, [tools, udid = std::move(udid), foreground = std::move(foreground),
                            done = std::move(done)](error::AppResult<std::vector<PsProcess>> table) mutable {
    survey_table(tools, std::move(table), udid, foreground, std::move(done));
  });
}

// The process table and the pass's inputs, whichever comes last goes on.
struct TableAndInputs {
  std::mutex mutex;
  std::optional<error::AppResult<std::vector<PsProcess>>> table;
  std::optional<SnapshotInputs> inputs;
  std::function<void(error::AppResult<std::vector<PsProcess>>, SnapshotInputs)> next;

  // Takes over the caller's lock, under which the caller has just stored its part. The first
  // arrival returns and releases it; the second moves both parts out and unlocks before `next`,
  // which runs the rest of the pass. Each part must arrive only once, as the optionals stay set
  // after the move.
  void arrived(std::unique_lock<std::mutex> lock) {
    if (!table || !inputs) return;
    auto ready_table = std::move(*table);
    auto ready_inputs = std::move(*inputs);
    lock.unlock();
    next(std::move(ready_table), std::move(ready_inputs));
  }
};

}  // namespace

void PerformanceRegistry::list_processes(std::string udid, std::optional<ForegroundProcess> foreground,
                                         ProcessesDone done) const {
  // The survey's table rows serve sampling only and are dropped here.
  survey(Tools{context_->tools, context_->run}, std::move(udid), std::move(foreground),
         [done = std::move(done)](error::AppResult<std::vector<PerformanceProcess>> list, std::map<std::int32_t, PsProcess>) {
           done(std::move(list));
         });
}

void PerformanceRegistry::snapshot(std::string udid, std::optional<ForegroundProcess> foreground,
                                   std::optional<std::int32_t> pid, std::uint64_t window_ms, std::uint64_t frame_sequence,
                                   std::uint64_t last_frame_ms, SnapshotDone done) const {
  // The network of the process this pass will most likely select is measured beside the
  // process table: the requested pid, else the foreground's, else the one measured last time
  // for this device; a requested pid only when it is the foreground's or that one, so that
  // only the device's own processes are measured.
  std::optional<std::int32_t> foreground_pid;
  if (foreground) foreground_pid = static_cast<std::int32_t>(foreground->process_identifier);
  const std::optional<std::int32_t> measured_last = measured_pid(udid);
  // A requested pid comes first even if it will not be measured early. With 50 requested,
  // foreground 70 and 50 measured last time, `early` is 50; had 70 been measured last time, 50
  // would match neither and nothing would start ahead.
  const std::optional<std::int32_t> likely = pid ? pid : foreground_pid ? foreground_pid : measured_last;
  std::optional<std::int32_t> early;
  if (likely && (likely == foreground_pid || likely == measured_last)) early = likely;
  SnapshotInputs inputs{std::move(foreground), frame_sequence, last_frame_ms};
  // The inputs are known already, so this source gives them at once and the pass waits only for
  // the table.
  run_snapshot(std::move(udid), [inputs](std::function<void(SnapshotInputs)> give) { give(inputs); }, pid, early,
               window_ms, std::move(done));
}

void PerformanceRegistry::snapshot_beside(std::string udid, SnapshotInputsSource inputs, std::optional<std::int32_t> pid,
                                          std::uint64_t window_ms, SnapshotDone done) const {
  // The foreground is not known yet: ahead goes the pid measured last time for this device,
  // when no other pid is requested.
  const std::optional<std::int32_t> measured_last = measured_pid(udid);
  std::optional<std::int32_t> early;
  if (measured_last && (!pid || pid == measured_last)) early = measured_last;
  run_snapshot(std::move(udid), std::move(inputs), pid, early, window_ms, std::move(done));
}

std::optional<std::int32_t> PerformanceRegistry::measured_pid(const std::string& udid) const {
  std::lock_guard lock(context_->mutex);
  if (auto found = context_->measured_pid_by_udid.find(udid); found != context_->measured_pid_by_udid.end())
    return found->second;
  return std::nullopt;
}

// Starts the early network measurement, the process table and the inputs without waiting for each
// other, then does the rest from their callbacks. `done` gets either the table's error or the
// finished snapshot.
void PerformanceRegistry::run_snapshot(std::string udid, SnapshotInputsSource inputs, std::optional<std::int32_t> pid,
                                       std::optional<std::int32_t> early_pid, std::uint64_t window_ms,
                                       SnapshotDone done) const {
  auto out = std::make_shared<SimulatorPerformanceSnapshot>();
  out->udid = udid;
  // Read before any tool starts, so it marks the beginning of the pass; the samples carry the
  // later time of the merge.
  out->sampled_at = context_->clocks.wall_ms();
  // The copy shares the context and keeps it alive, so the pass can finish even if the caller's
  // registry is gone by then.
  const PerformanceRegistry self = *this;
  const Tools tools{context_->tools, context_->run};
  std::shared_ptr<EarlyNetwork> early;
  if (early_pid) early = EarlyNetwork::start(tools, *early_pid);

  auto join = std::make_shared<TableAndInputs>();
  join->next = [self, tools, early, udid, out, pid, window_ms, done = std::move(done)](
                   error::AppResult<std::vector<PsProcess>> table, SnapshotInputs known) {
    out->foreground_process = known.foreground;
    const auto foreground = known.foreground;
    const std::uint64_t frame_sequence = known.frame_sequence, last_frame_ms = known.last_frame_ms;
    survey_table(tools, std::move(table), udid, foreground,
                 [self, tools, early, udid, out, foreground, pid, window_ms, frame_sequence, last_frame_ms, done](
                     error::AppResult<std::vector<PerformanceProcess>> list, std::map<std::int32_t, PsProcess> rows) {
    // An early measurement may still be running here; its result is not claimed and goes away with
    // its object.
    if (!list.ok()) return done(std::move(list).error());
    out->processes = std::move(*list);
    if (out->processes.empty()) out->warnings.push_back("No simulator app process matched this UDID yet.");
    // The requested pid wins, then the foreground's, then the first process of the sorted list.
    // With no pid from any of them, nothing is selected and no network is measured.
    std::optional<std::int32_t> selected = pid;
    if (!selected && foreground) selected = static_cast<std::int32_t>(foreground->process_identifier);
    if (!selected && !out->processes.empty()) selected = out->processes.front().pid;

    auto pass = std::make_shared<PassState>();
    pass->tools = tools;
    pass->probes = self.context_->probes;
    // A copy, because the list in `out` is part of the answer.
    pass->processes = out->processes;
    pass->selected = selected;
    pass->early = early;
    pass->table_rows = std::move(rows);
    pass->done = [self, udid, out, selected, window_ms, frame_sequence, last_frame_ms, done](std::vector<RawPerformanceSample> raw) {
      bool selection = false;
      // A selection counts only if that pid was really sampled. A requested pid outside the
      // simulator's list leaves the snapshot without selected pid, current sample or history,
      // though all listed processes still enter their histories.
      for (const auto& sample : raw) selection = selection || (selected && sample.process_record.pid == *selected);
      auto merged = self.merge_samples(std::move(raw), selection, selected.value_or(0), frame_sequence, last_frame_ms, window_ms);
      {
        // Taken only after `merge_samples` has returned, since that locks the same mutex and it is
        // not recursive.
        std::lock_guard lock(self.context_->mutex);
        auto& measured = self.context_->measured_pid_by_udid;
        // A pass without a selection forgets the device's pid, so the next pass does not measure a
        // process that may be gone.
        if (!selection) measured.erase(udid);
        else {
          // A new device beyond the limit empties the whole map, which bounds its size without
          // tracking age. The other devices lose only the hint for their next early measurement,
          // not their sample history.
          if (measured.size() >= kMeasuredDevices && !measured.contains(udid)) measured.clear();
          measured[udid] = *selected;
        }
      }
      if (selection) out->selected_pid = selected;
      out->current = std::move(merged.current);
      out->history = std::move(merged.history);
      done(std::move(*out));
    };
    sample_next(pass);
  });
  };
  // `next` is set before either source starts, because a source may call back at once, as the one
  // made by `snapshot` does.
  list_ps_processes(tools, [join](error::AppResult<std::vector<PsProcess>> table) {
    std::unique_lock lock(join->mutex);
    join->table.emplace(std::move(table));
    join->arrived(std::move(lock));
  });
  inputs([join](SnapshotInputs known) {
    std::unique_lock lock(join->mutex);
    join->inputs.emplace(std::move(known));
    join->arrived(std::move(lock));
  });
}

}  // namespace kelmora::performance

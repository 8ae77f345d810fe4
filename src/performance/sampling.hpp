#pragma once
// The tool-running steps of a performance pass: the host process table, one process's row,
// its network measurement, the foreground process's row when the table lacks it, and the raw
// sample of one process. Each tool runs as a child process under its own time-out; one that
// is still running then is killed and reaped.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error/app_error.hpp"
#include "performance/host_tools.hpp"
#include "performance/network.hpp"
#include "performance/records.hpp"
#include "performance/registry.hpp"
#include "runtime/child_run.hpp"

namespace kelmora::performance {

inline constexpr std::chrono::milliseconds kPsTimeout{2000};
inline constexpr std::chrono::milliseconds kNetworkToolTimeout{650};

using NetworkDone = std::function<void(std::optional<NetworkSnapshot>)>;
//! Measures the selected process's network and hands the result to its continuation.
using NetworkSource = std::function<void(NetworkDone)>;

struct Tools {
  HostTools paths;
  runtime::ToolRunner run;
};

//! Every row of `ps -axo …`, in table order.
void list_ps_processes(const Tools& tools, std::function<void(error::AppResult<std::vector<PsProcess>>)> done);
//! The row of `pid` from `ps -p PID -o …`; none on every failure.
void ps_process_for_pid(const Tools& tools, std::int32_t pid, std::function<void(std::optional<PsProcess>)> done);
//! `nettop`'s byte totals of `pid`; both absent when the tool fails.
void sample_network_totals(const Tools& tools, std::int32_t pid, std::function<void(NetworkTotals)> done);
//! Totals plus `lsof`'s sockets of `pid` (the two tools run side by side); none when `lsof`
//! cannot run or times out.
void sample_network(const Tools& tools, std::int32_t pid, std::function<void(std::optional<NetworkSnapshot>)> done);
//! Appends the foreground's record when the list lacks its pid and `ps` finds it.
void ensure_foreground_process(const Tools& tools, std::vector<PerformanceProcess> list, ForegroundProcess foreground,
                               std::function<void(std::vector<PerformanceProcess>)> done);
//! The raw sample of one process: its `ps` row (`row` when the pass already read it from the
//! table, else from `ps -p`), resource usage, start time and, through `network` (given for the
//! selected process only), its network.
void sample_process(const Tools& tools, const ProcessProbes& probes, PerformanceProcess process, NetworkSource network,
                    std::optional<PsProcess> row, std::function<void(RawPerformanceSample)> done);

}  // namespace kelmora::performance

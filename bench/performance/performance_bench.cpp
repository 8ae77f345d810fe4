// Performance sampling, timed one call per sample: (a) a snapshot of a simulated device with 20
// running app processes, tools included (ps over the host, one ps and one procfs read per
// process, nettop and lsof for the selected one); (b) parse_ps_line over a 1,000-line table;
// (c) merge_samples for 100 processes. Prints median and p99 of each. The snapshot is timed as
// clients poll it (the same registry again) and as the first one of a device.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <future>
#include <string>
#include <vector>

#include "paths/executable.hpp"
#include "performance/process_table.hpp"
#include "performance/registry.hpp"
#include "process/spawn.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/child_run.hpp"

namespace {

using namespace kelmora;
using Clock = std::chrono::steady_clock;

void report(const char* name, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double fraction) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(fraction * (samples.size() - 1) + 0.5))];
  };
  std::printf("%-44s median %9.3f ms   p99 %9.3f ms   (%zu samples)\n", name, at(0.5), at(0.99), samples.size());
}

template <class F>
std::vector<double> time_each(int count, F&& f) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto began = Clock::now();
    f();
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  return samples;
}

// 20 idle app processes of one device, each a copy of the test spinner inside an app bundle.
struct Device {
  std::filesystem::path root;
  std::string udid = "B3NCH000-0000-4000-8000-000000000020";
  std::vector<pid_t> pids;

  explicit Device(const std::filesystem::path& spinner) {
    char pattern[] = "/tmp/kelmora-bench-perf-XXXXXX";
    root = ::mkdtemp(pattern);
    for (int i = 0; i < 20; ++i) {
      const auto bundle = root / "Devices" / udid / "data/Containers/Bundle/Application" / std::to_string(i) /
                          ("App" + std::to_string(i) + ".app");
      std::filesystem::create_directories(bundle);
      std::ofstream(bundle / "Info.plist")
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
          << "<string>com.example.app" << i << "</string><key>CFBundleName</key><string>App " << i
          << "</string></dict></plist>\n";
      const auto exe = bundle / ("App" + std::to_string(i));
      std::filesystem::copy_file(spinner, exe);
      auto pid = process::spawn(exe.string(), {}, [](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
      });
      if (pid.ok()) pids.push_back(*pid);
    }
  }
  ~Device() {
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void bench_snapshot(int count) {
  const auto exe = paths::running_executable();
  if (!exe.ok()) return;
  const auto spinner = exe->parent_path().parent_path() / "bin" / "kelmora-test-spinner";
  if (!std::filesystem::exists(spinner)) {
    std::fprintf(stderr, "performance bench: %s is missing (build kelmora-test-spinner)\n", spinner.c_str());
    return;
  }
  Device device(spinner);
  auto pool = std::make_shared<runtime::BlockingPool>();
  // Each tool's own time, start to end, by its file name.
  auto tool_times = std::make_shared<std::map<std::string, std::vector<double>>>();
  auto tool_mutex = std::make_shared<std::mutex>();
  auto registry_of_tools = [pool, tool_times, tool_mutex] {
    return performance::PerformanceRegistry(
        performance::HostTools::standard(),
        [pool, tool_times, tool_mutex](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                                       runtime::ToolDone done) {
          const auto name = std::filesystem::path(program).filename().string();
          const auto began = Clock::now();
          runtime::run_child(pool, std::move(program), std::move(args), timeout,
                             [=, done = std::move(done)](runtime::ChildRun run) {
                               {
                                 std::lock_guard lock(*tool_mutex);
                                 (*tool_times)[name].push_back(
                                     std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                               }
                               done(std::move(run));
                             });
        });
  };
  std::size_t listed = 0;
  auto once = [&](const performance::PerformanceRegistry& registry) {
    std::promise<void> finished;
    registry.snapshot(device.udid, std::nullopt, std::nullopt, 120000, 1, 0,
                      [&](error::AppResult<performance::SimulatorPerformanceSnapshot> snapshot) {
                        listed = snapshot.ok() ? snapshot->processes.size() : 0;
                        finished.set_value();
                      });
    finished.get_future().wait();
  };
  // Repeated snapshots of one device, as clients poll them: the network of the process the
  // previous one selected is measured while ps runs.
  const auto registry = registry_of_tools();
  once(registry);
  auto samples = time_each(count, [&] { once(registry); });
  std::printf("(snapshot listed %zu processes)\n", listed);
  report("snapshot, 20 app processes, tools included", std::move(samples));
  // The first snapshot of a device: ps, then the network of the process it selects.
  report("first snapshot of the device", time_each(count, [&] { once(registry_of_tools()); }));
  for (auto& [name, times] : *tool_times) report(("  tool " + name).c_str(), std::move(times));
}

void bench_parse(int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i)
    lines.push_back("  " + std::to_string(1000 + i) + "     1 Ss   12.5 20480 /Users/me/Library/Developer/CoreSimulator/Devices/"
                    "B3NCH000/data/Containers/Bundle/Application/X/App" + std::to_string(i) + ".app/App --flag value");
  std::size_t parsed = 0;
  report("parse_ps_line, 1000 lines", time_each(count, [&] {
           for (const auto& line : lines) parsed += performance::parse_ps_line(line).has_value();
         }));
  if (parsed == 0) std::printf("no line parsed\n");
}

void bench_merge(int count) {
  performance::PerformanceRegistry registry({}, nullptr);
  std::uint64_t tick = 0;
  report("merge_samples, 100 processes", time_each(count, [&] {
           std::vector<performance::RawPerformanceSample> raw(100);
           for (int i = 0; i < 100; ++i) {
             raw[i].process_record.pid = 100 + i;
             raw[i].ps_cpu_percent = 1.5;
             performance::ResourceUsage usage;
             usage.user_time_nanos = tick * 1000 + i;
             usage.disk_read_bytes = tick;
             raw[i].usage = usage;
           }
           ++tick;
           registry.merge_samples(std::move(raw), true, 150, 7, 0, 120000);
         }));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  bench_parse(count);
  bench_merge(count);
  bench_snapshot(std::min(count, 100));
}

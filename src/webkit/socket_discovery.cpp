/*
 * Looks up the path of a simulator's inspector socket by running command-line tools and parsing
 * their text, with results handed to callbacks instead of returned. The lsof listing is tried
 * first: its lines are grouped by process, filtered to processes tied to the device, and reduced
 * to a sorted list of existing paths whose first entry wins. A failed exit or an empty list moves
 * on to a launchd query, while an lsof that cannot run or times out ends the search with an error.
 * A launchd failure counts as no socket, so it reaches the caller as an empty success.
 */
#include "webkit/socket_discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "platform/host_paths.hpp"
#include "text/utf8.hpp"

namespace kelmora::webkit {

namespace {

constexpr std::string_view kDiscoveryLogTarget = "kelmora::webkit";
constexpr std::string_view kLsof = "/usr/sbin/lsof";
constexpr std::string_view kXcrun = "/usr/bin/xcrun";

std::string decoded_trimmed(std::string_view bytes) { return std::string(text::trim_unicode(text::utf8_lossy(bytes))); }

bool path_exists(const std::string& path) {
  // The error_code overload reports failure instead of throwing, and any failure counts as absent.
  // Links are followed, so a dangling one is absent too.
  std::error_code error;
  (void)std::filesystem::status(path, error);
  return !error;
}

}  // namespace

std::map<std::string, LsofProcess> scan_lsof_processes(std::string_view output, std::string_view udid) {
  // The closing slash makes the match end at the full UDID: for "AB", "/x/Devices/AB/data" matches
  // and "/x/Devices/ABC/data" does not.
  const std::string device_dir = fmt::format("/Devices/{}/", udid);
  const std::string sim_device = fmt::format("CoreSimulator.SimDevice.{}/", udid);
  std::map<std::string, LsofProcess> processes;
  std::optional<std::string> current;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // The newline is consumed with its line, and a last line without one takes all that is left,
    // so the loop ends. "p12\nn/a" yields "p12" and then "n/a".
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.empty()) continue;
    const std::string_view rest = line.substr(1);
    if (line[0] == 'p') {
      current = std::string(rest);
      // An entry that already exists is kept, so a second block with the same key adds to the
      // first instead of clearing it.
      processes.try_emplace(*current);
    } else if (line[0] == 'n' && current) {
      // The two tests are independent because the name that ties a process to the device need not
      // be the socket's own. A socket path outside the device directory is kept here and counts
      // once another name of the same process contains that directory, whichever comes first.
      LsofProcess& process = processes[*current];
      if (rest.find(device_dir) != std::string_view::npos || rest.find(sim_device) != std::string_view::npos) {
        process.belongs_to_simulator = true;
      }
      if (rest.ends_with(kWebInspectorSocketName)) process.socket_paths.emplace_back(rest);
    }
  }
  return processes;
}

std::vector<std::string> lsof_socket_candidates(const std::map<std::string, LsofProcess>& processes,
                                                const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> candidates;
  for (const auto& [pid, process] : processes) {
    if (!process.belongs_to_simulator) continue;
    for (const auto& path : process.socket_paths) {
      // The listing is a snapshot, so a path in it may have been removed by now.
      if (exists(path)) candidates.push_back(path);
    }
  }
  // Unique drops only adjacent equals, so the sort has to come first: b, a, b becomes a, b. The
  // order also fixes which path the caller takes as the front one.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

ToolRunner blocking_pool_tool_runner(std::shared_ptr<runtime::BlockingPool> pool) {
  // The returned runner owns a share of the pool, so storing a copy of it keeps the pool alive.
  return [pool = std::move(pool)](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                                  ToolDone done) {
    runtime::run_child(pool, platform::host_path(program).string(), std::move(args), timeout, std::move(done));
  };
}

SocketFinder pool_socket_finder(std::weak_ptr<runtime::BlockingPool> pool) {
  return [pool = std::move(pool)](std::string udid, SocketDone done) {
    ToolRunner tools = [pool](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                              ToolDone ran) {
      // The pool is locked anew for each tool, so a shutdown between lsof and the launchd query is
      // noticed at the second one.
      auto strong = pool.lock();
      if (!strong) {
        runtime::ChildRun not_started;
        not_started.start_error = "the blocking pool has shut down";
        return ran(std::move(not_started));
      }
      blocking_pool_tool_runner(std::move(strong))(std::move(program), std::move(args), timeout, std::move(ran));
    };
    discover_webinspector_socket(tools, std::move(udid), std::move(done));
  };
}

void discover_webinspector_socket(const ToolRunner& run_tool, std::string udid, SocketDone done) {
  using Found = error::AppResult<std::optional<std::string>>;
  run_tool(std::string(kLsof), {"-nP", "-U", "-F", "pn"}, kSocketDiscoveryToolTimeout,
           [run_tool, udid, done = std::move(done)](runtime::ChildRun run) {
             switch (run.end) {
               case runtime::ChildRun::End::NotStarted:
               case runtime::ChildRun::End::TooMuchOutput:
                 return done(Found(error::AppError::native("Unable to run lsof: " + run.start_error)));
               case runtime::ChildRun::End::TimedOut:
                 return done(Found(error::AppError::native("Timed out listing webinspectord sockets.")));
               case runtime::ChildRun::End::Exited:
                 break;
             }
             // Capturing by reference is enough here because the lambda is called before this
             // callback returns. The inner callback may run later, so it takes its own copy of
             // done.
             auto fallback = [&] {
               discover_launchd_webinspector_socket(run_tool, udid, [done](std::optional<std::string> path) {
                 done(Found(std::move(path)));
               });
             };
             // An unsuccessful exit does not end the search: its output is left unscanned and
             // launchd is asked instead.
             if (!run.output.success()) {
               logging::debug(kDiscoveryLogTarget, "Unable to list webinspectord sockets for {}: {}", udid,
                              decoded_trimmed(run.output.stderr_text));
               return fallback();
             }
             const auto candidates =
                 lsof_socket_candidates(scan_lsof_processes(text::utf8_lossy(run.output.stdout_text), udid), path_exists);
             if (!candidates.empty()) return done(Found(std::optional<std::string>(candidates.front())));
             fallback();
           });
}

void discover_launchd_webinspector_socket(const ToolRunner& run_tool, std::string udid, LaunchdSocketDone done) {
  run_tool(std::string(kXcrun), {"simctl", "spawn", udid, "launchctl", "getenv", "RWI_LISTEN_SOCKET"},
           kSocketDiscoveryToolTimeout, [udid, done = std::move(done)](runtime::ChildRun run) {
             switch (run.end) {
               case runtime::ChildRun::End::TimedOut:
                 logging::debug(kDiscoveryLogTarget, "Timed out querying simulator launchd WebKit socket for {}.", udid);
                 return done(std::nullopt);
               case runtime::ChildRun::End::NotStarted:
               case runtime::ChildRun::End::TooMuchOutput:
                 logging::debug(kDiscoveryLogTarget, "Unable to query simulator launchd WebKit socket for {}: {}", udid,
                                run.start_error);
                 return done(std::nullopt);
               case runtime::ChildRun::End::Exited:
                 break;
             }
             if (!run.output.success()) {
               logging::debug(kDiscoveryLogTarget, "Simulator launchd did not report WebKit socket for {}: {}", udid,
                              decoded_trimmed(run.output.stderr_text));
               return done(std::nullopt);
             }
             // The printed value ends in a line break, which would defeat both the suffix test and
             // the existence check.
             std::string path = decoded_trimmed(run.output.stdout_text);
             // Empty output fails this test as well as a path to some other file, and neither is
             // logged.
             if (!path.ends_with(kWebInspectorSocketName)) return done(std::nullopt);
             if (!path_exists(path)) {
               logging::debug(kDiscoveryLogTarget, "Simulator launchd WebKit socket for {} does not exist: {}", udid, path);
               return done(std::nullopt);
             }
             done(std::move(path));
           });
}

}  // namespace kelmora::webkit

// `service status`, `service stop`, `service restart` and kill-all: the LaunchAgent first, then
// the service recorded in service.json; kill-all also the workspace records and the process table.
#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "lifecycle/common.hpp"
#include "lifecycle/launch_agent.hpp"
#include "lifecycle/lifecycle.hpp"
#include "lifecycle/process_control.hpp"
#include "service/state_paths.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::lifecycle {
namespace fs = std::filesystem;

namespace {

// For services that kill-all finds in the process table; terminate_recorded_service uses the same
// 5 s and 2 s by itself.
constexpr auto kTermWait = std::chrono::seconds(5);
constexpr auto kKillWait = std::chrono::seconds(2);


// A missing file or a failed removal is ignored, so the commands still print their result.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

error::Result<nlohmann::json> record_json(const ServiceMetadata& record) {
  return service::service_metadata_to_json(record);
}

// `pid` is the one in the record, even when its whole group was signalled.
nlohmann::json record_entry(const ServiceMetadata& record) {
  return {{"pid", record.pid}, {"projectRoot", record.project_root.string()}, {"url", record.http_url}};
}

}  // namespace

// In the output `running` repeats the health answer, while `processRunning` tells whether the
// process is there. A recorded service that is alive but does not answer shows `processRunning`
// true and `running` false, and is not stale.
error::Status service_status() {
  auto agent = service::active();
  if (!agent.ok()) return std::move(agent).error();
  if (*agent) {
    auto record = metadata_from_launch_agent(**agent);
    if (!record.ok()) return std::move(record).error();
    auto json = record_json(*record);
    if (!json.ok()) return std::move(json).error();
    // An active agent counts as a running process without a look at the process table; only its
    // health is asked.
    bool ok = service_answers_health(record->http_url);
    service_client::println_json({{"healthy", ok}, {"processRunning", true}, {"running", ok}, {"service", *json}, {"stale", false}});
    return {};
  }
  auto recorded = service::read_service_metadata();
  if (!recorded.ok()) return std::move(recorded).error();
  if (!*recorded) {
    service_client::println_json({{"healthy", false},
                       {"processRunning", false},
                       {"running", false},
                       {"service", nullptr},
                       {"stale", false},
                       {"staleService", nullptr}});
    return {};
  }
  const ServiceMetadata& record = **recorded;
  auto json = record_json(record);
  if (!json.ok()) return std::move(json).error();
  // A pid that another process has taken since is not the service running.
  bool running = recorded_service_process(record, service::service_metadata_path()).has_value();
  // Health is asked even when the pid no longer matches: a service that answers at the recorded
  // URL keeps its record.
  bool ok = service_answers_health(record.http_url);
  if (ok || running) {
    service_client::println_json({{"healthy", ok},
                       {"processRunning", running},
                       {"running", ok},
                       {"service", *json},
                       {"stale", false},
                       {"staleService", nullptr}});
    return {};
  }
  // Neither sign of life is left, so asking for the status also deletes the record. This call
  // shows it as `staleService`; the next one finds no record and prints `stale` false.
  remove_quietly(service::service_metadata_path());
  service_client::println_json({{"healthy", false},
                     {"processRunning", false},
                     {"running", false},
                     {"service", nullptr},
                     {"stale", true},
                     {"staleService", *json}});
  return {};
}

error::Status stop_project_service() {
  auto agent = service::active();
  if (!agent.ok()) return std::move(agent).error();
  // Read before anything is stopped, so an unreadable record ends the command with nothing
  // changed.
  auto recorded = service::read_service_metadata();
  if (!recorded.ok()) return std::move(recorded).error();
  if (!*recorded) {
    if (*agent) return service::disable();
    service_client::println_json({{"ok", true}, {"running", false}});
    return {};
  }
  const std::uint32_t pid = (*recorded)->pid;
  // Equal ports mean that the record describes the agent's own service, and disabling the agent
  // handles it. With the agent on 4310 and a record for 4400, only the recorded service is ended
  // and the agent stays.
  if (*agent && (*agent)->port == (*recorded)->port) return service::disable();
  const bool ended = terminate_recorded_service(**recorded, service::service_metadata_path());
  // Removed in both cases: the service has been signalled, or the record was out of date.
  remove_quietly(service::service_metadata_path());
  if (!ended) {
    // The record outlived its service; whatever has its pid now is left alone.
    service_client::println_json({{"ok", true}, {"running", false}, {"stalePid", pid}});
    return {};
  }
  service_client::println_json({{"killedPid", pid}, {"ok", true}, {"pid", pid}, {"running", false}});
  return {};
}

// The explicit port wins, then the installed agent's, then the recorded one, then 4310. A failure
// to read the installed port is returned, while an unreadable record only falls through to the
// default.
error::Result<std::uint16_t> service_restart_port(std::optional<std::uint16_t> port) {
  if (port) return *port;
  auto installed = service::installed_port();
  if (!installed.ok()) return std::move(installed).error();
  if (*installed) return **installed;
  auto recorded = service::read_service_metadata();
  if (recorded.ok() && *recorded) return (*recorded)->port;
  return static_cast<std::uint16_t>(4310);
}

// Only what is copied here reaches the LaunchAgent on restart, so a new launch option meant for it
// needs a line here too.
ServiceOptions service_options_from(const ServiceLaunchOptions& options) {
  ServiceOptions out;
  out.port = options.port;
  out.bind = options.bind;
  out.advertise_host = options.advertise_host;
  out.client_root = options.client_root;
  out.video_codec = options.video_codec;
  out.android_gpu = options.android_gpu;
  out.low_latency = options.low_latency;
  out.stream_quality = options.stream_quality;
  out.local_stream_fps = options.local_stream_fps;
  return out;
}

error::Status restart_detached_service(ServiceLaunchOptions options) {
  auto agent = service::active();
  if (!agent.ok()) return std::move(agent).error();
  if (*agent) {
    // The agent restarts its own service, and a record in service.json is not touched on this
    // path.
    return service::restart(service_options_from(options));
  }
  auto recorded = service::read_service_metadata();
  if (!recorded.ok()) return std::move(recorded).error();
  if (*recorded) {
    (void)terminate_recorded_service(**recorded, service::service_metadata_path());
    // This has to come before the start: removing the file afterwards would delete the record that
    // the new service writes.
    remove_quietly(service::service_metadata_path());
  }
  auto started = ensure_singleton_service_with_status(std::move(options));
  if (!started.ok()) return std::move(started).error();
  return print_service_start_result(started->metadata, started->started);
}

// Works from the surest source to the least sure: the agent's job, the recorded service, the
// workspace records, then the process table. The `handled` set runs through all of them, so a
// process found more than once is reported once. An error return leaves what was ended before it
// ended, but prints no summary.
error::Status kill_all_services() {
  // Holds pids and group ids side by side, which works because a group's id is the pid of its
  // leader.
  std::set<std::uint32_t> handled;
  nlohmann::json killed = nlohmann::json::array();
  std::size_t stale = 0;

  auto agent_pids = service::kill_installed();
  if (!agent_pids.ok()) return std::move(agent_pids).error().context("stop the KelMora LaunchAgent job");
  for (auto pid : *agent_pids)
    if (handled.insert(pid).second) killed.push_back({{"launchAgent", true}, {"pid", pid}});

  // An unreadable service.json is passed over and left in place, unlike in stop_project_service;
  // its process can still turn up in the table scan below.
  if (auto recorded = service::read_service_metadata(); recorded.ok() && *recorded) {
    const ServiceMetadata& record = **recorded;
    // The termination stands first in the condition, so it runs even when the pid is already in
    // `handled`.
    if (terminate_recorded_service(record, service::service_metadata_path()) && handled.insert(record.pid).second)
      killed.push_back(record_entry(record));
    remove_quietly(service::service_metadata_path());
  }

  auto paths = service::service_metadata_paths();
  if (!paths.ok()) return std::move(paths).error();
  for (const auto& path : *paths) {
    // One path at a time, so that an empty result points to this very file as the unreadable one.
    auto records = readable_workspace_records({path});
    if (records.empty()) {
      remove_quietly(path);
      ++stale;
      continue;
    }
    const ServiceMetadata& record = records.front().second;
    if (!terminate_recorded_service(record, path)) {
      remove_quietly(path);
      // Counts workspace records that could not be read or whose pid is no longer their service. A
      // stale service.json is not included.
      ++stale;
      continue;
    }
    remove_quietly(path);
    if (handled.insert(record.pid).second) killed.push_back(record_entry(record));
  }

  auto table = list_processes(kServiceRunColumns);
  if (!table.ok()) return std::move(table).error();
  for (const auto& process : parse_service_run_processes(*table, ::geteuid())) {
    // The group is tested as well: after supervisor 700 was ended through its record, service 701
    // of group 700 may still be in the table and is skipped.
    if (handled.contains(process.pgid) || handled.contains(process.pid)) continue;
    // The table's line is only text: the process must still be a service of ours.
    auto target = service_process_target(process.pid);
    // Two members of one service group resolve to the same target id, so the second insert fails
    // and the group is signalled once.
    if (!target || !handled.insert(target->id).second) continue;
    (void)terminate_target(*target, kTermWait, kKillWait);
    killed.push_back({{"metadataPath", process.metadata_path}, {"pid", target->id}, {"process", true}});
  }

  // These have already been signalled inside the scan; the loop only adds them to the report,
  // under the id that was used.
  auto orphans = cleanup_orphaned_workspace_services();
  if (!orphans.ok()) return std::move(orphans).error();
  for (const auto& orphan : *orphans) {
    if (!handled.insert(orphan.pgid).second) continue;
    killed.push_back({{"metadataPath", orphan.metadata_path},
                      {"orphaned", true},
                      {"pid", orphan.pgid},
                      {"projectRoot", orphan.project_root}});
  }

  // Taken before the array is moved into the output; `size()` after the move would no longer give
  // the count.
  const std::size_t count = killed.size();
  service_client::println_json({{"killed", std::move(killed)}, {"killedCount", count}, {"ok", true}, {"staleCount", stale}});
  return {};
}

}  // namespace kelmora::lifecycle

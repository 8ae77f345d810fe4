#include "main/default_road.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cerrno>
#include <system_error>

#include "lifecycle/common.hpp"
#include "lifecycle/launch_options.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "remote_access/addresses.hpp"
#include "remote_access/links.hpp"
#include "remote_access/pairing_qr.hpp"
#include "service/metadata.hpp"
#include "service/state_paths.hpp"

namespace kelmora {
namespace {

using namespace std::chrono_literals;

// A record that cannot be read or parsed counts as none.
std::optional<ServiceMetadata> recorded_service() {
  auto record = service::read_service_metadata();
  if (!record.ok()) return std::nullopt;
  return std::move(*record);
}

// The LaunchAgent road: a healthy detached service gives way to the job.
error::Result<SingletonServiceStatus> start_launch_agent(const ServiceLaunchOptions& options) {
  // Asked more than once, as the singleton rule asks: a service busy for a moment is still the one
  // to use, not one to replace because its options differ.
  if (auto record = recorded_service(); record && service_answers_health_in_tries(record->http_url)) {
    terminate_process_group_with_kill_timeout(record->pid, 5s, 2s);
    std::error_code ignored;
    std::filesystem::remove(service::kelmora_user_state_dir() / "service.json", ignored);
  }
  auto job = service::pair(service_options_from(options));
  if (!job.ok()) return std::move(job).error();
  auto metadata = metadata_from_launch_agent(std::move(*job));
  if (!metadata.ok()) return std::move(metadata).error();
  if (auto waited = wait_for_service(*metadata); !waited.ok()) return std::move(waited).error();
  return SingletonServiceStatus{std::move(*metadata), true};
}

// Without an explicit port: an active job, else the healthy recorded service of this
// executable whatever the options, else a detached start.
error::Result<SingletonServiceStatus> find_or_start(const ServiceLaunchOptions& options) {
  auto active = service::active();
  if (!active.ok()) return std::move(active).error();
  if (*active) {
    auto metadata = metadata_from_launch_agent(std::move(**active));
    if (!metadata.ok()) return std::move(metadata).error();
    return SingletonServiceStatus{std::move(*metadata), false};
  }
  // Asked more than once, as the singleton rule asks: a service busy for a moment is still the one
  // to use, not one to replace because its options differ.
  if (auto record = recorded_service(); record && service_answers_health_in_tries(record->http_url)) {
    auto same = service_binary_matches_current(record->binary_path);
    if (!same.ok()) return std::move(same).error();
    if (*same) return SingletonServiceStatus{std::move(*record), false};
  }
  return ensure_singleton_service_with_status(options);
}

// Runs the `open` tool on the client URL and waits for it; its exit status is not examined.
error::Status open_client(const std::string& url) {
  auto program = platform::host_tool("open");
  if (!program) return error::Error(error::system_error(ENOENT, "start open")).context("open KelMora UI");
  auto ran = process::run(*program, {url});
  if (!ran.ok()) return std::move(ran).error().context("open KelMora UI");
  return {};
}

}  // namespace

ServiceLaunchOptions default_launch_options(const DefaultServiceLaunchOptions& options) {
  ServiceLaunchOptions launch = service_launch_options(options, options.port);
  launch.realtime_stream = false;
  launch.auto_port = true;
  return launch;
}

std::string default_road_text(const ServiceMetadata& metadata, bool started, const std::optional<std::string>& simulator) {
  std::string text = started ? "KelMora service is running\n\n" : "KelMora service is already running\n\n";
  text += remote_access::address_lines(remote_access::service_addresses(metadata, simulator));
  if (metadata.pairing_code)
    text += remote_access::address_line("Pair:", remote_access::format_pairing_code(*metadata.pairing_code));
  return text;
}

error::Status run_default_road(const DefaultServiceLaunchOptions& options) {
  const auto launch = default_launch_options(options);
  auto found = options.autostart     ? start_launch_agent(launch)
               : options.port_given ? ensure_singleton_service_with_status(launch)
                                    : find_or_start(launch);
  if (!found.ok()) return std::move(found).error();
  if (options.open) {
    auto opened = open_client(remote_access::ui_url_from_base(found->metadata.http_url, options.simulator));
    if (!opened.ok()) return opened;
  }
  const auto text = default_road_text(found->metadata, found->started, options.simulator);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace kelmora

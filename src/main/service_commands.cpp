/*
 * Turns each parsed `service` command into lifecycle calls. `run_service_command` visits the
 * variant with `Dispatch`, whose overloads build the options they need through `launch_options` or
 * `agent_options` and hand back the resulting status. The helpers build on each other:
 * `profile_of` settles the stream profile, `launch_options` copies it along with the other launch
 * fields, and `agent_options` adds the access token.
 */
#include "main/service_commands.hpp"

#include "lifecycle/lifecycle.hpp"
#include "stream_quality/profiles.hpp"

namespace kelmora {
namespace {

template <class Port>
std::optional<std::string> profile_of(const BasicLaunchSet<Port>& launch) {
  std::optional<std::string_view> chosen;
  if (launch.stream_quality) chosen = name(*launch.stream_quality);
  return local_stream_quality_profile(launch.low_latency, chosen);
}

// The port comes separately because a restart's must first go through `service_restart_port`,
// while a start passes its own unchanged.
template <class Port>
ServiceLaunchOptions launch_options(const BasicLaunchSet<Port>& launch, std::uint16_t port) {
  ServiceLaunchOptions options;
  options.advertise_host = launch.advertise_host;
  options.client_root = launch.client_root;
  options.stream_quality = profile_of(launch);
  options.local_stream_fps = launch.local_stream_fps;
  options.port = port;
  options.bind = launch.bind;
  options.low_latency = launch.low_latency;
  options.video_codec = launch.video_codec;
  options.android_gpu = launch.android_gpu;
  return options;
}

ServiceOptions agent_options(const LaunchSet& launch, const std::optional<std::string>& access_token) {
  ServiceOptions options = service_options_from(launch_options(launch, launch.port));
  options.access_token = access_token;
  return options;
}

// `std::visit` needs an overload for each alternative of `ServiceCommand`, so a new command does
// not compile until it is handled here.
struct Dispatch {
  error::Status operator()(const service_commands::Start& start) const {
    auto started = ensure_singleton_service_with_status(launch_options(start.launch, start.launch.port));
    if (!started.ok()) return std::move(started).error();
    return print_service_start_result(started->metadata, started->started);
  }
  error::Status operator()(const service_commands::On& on) const {
    cleanup_orphaned_workspace_services_for_root();
    return service::enable(agent_options(on.launch, on.access_token));
  }
  error::Status operator()(const service_commands::Restart& restart) const {
    // Resolved first, so a port error returns before the cleanup or the restart begins.
    auto port = service_restart_port(restart.launch.port);
    if (!port.ok()) return std::move(port).error();
    cleanup_orphaned_workspace_services_for_root();
    return restart_detached_service(launch_options(restart.launch, *port));
  }
  error::Status operator()(const service_commands::Reset& reset) const {
    cleanup_orphaned_workspace_services_for_root();
    return service::reset(agent_options(reset.launch, reset.access_token));
  }
  error::Status operator()(const service_commands::Stop&) const { return stop_project_service(); }
  error::Status operator()(const service_commands::Kill&) const { return kill_all_services(); }
  error::Status operator()(const service_commands::Killall&) const { return kill_all_services(); }
  error::Status operator()(const service_commands::Status&) const { return service_status(); }
  error::Status operator()(const service_commands::Off&) const { return service::disable(); }
  // Present to keep the visit exhaustive; reaching it yields an error instead of starting a
  // server.
  error::Status operator()(const service_commands::Run&) const {
    return error::Error("`service run` is dispatched by the entry point");
  }
};

}  // namespace

error::Status run_service_command(const ServiceCommand& command) { return std::visit(Dispatch{}, command); }

error::Status run_kill_all_command() { return kill_all_services(); }

}  // namespace kelmora

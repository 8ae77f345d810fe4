/*
 * Turns each parsed `service` command into one lifecycle or service operation by visiting the
 * command variant with `Dispatch`. Start and restart pass on launch options, while on and reset
 * pass on service options that also carry the access token. On, restart and reset clean up
 * orphaned workspace services before they act.
 */
#include "commands/service_command.hpp"

#include "lifecycle/launch_options.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::commands {
namespace {

// The access token is no part of the launch options, so it is set after the conversion.
lifecycle::ServiceOptions agent_options(const cli::LaunchSet& launch, const std::optional<std::string>& access_token) {
  lifecycle::ServiceOptions options = lifecycle::service_options_from(lifecycle::service_launch_options(launch, launch.port));
  options.access_token = access_token;
  return options;
}

// `std::visit` needs an overload for every alternative, so a new `service` command does not
// compile until it is given one here.
struct Dispatch {
  error::Status operator()(const cli::service_commands::Start& start) const {
    auto started = lifecycle::ensure_singleton_service_with_status(lifecycle::service_launch_options(start.launch, start.launch.port));
    if (!started.ok()) return std::move(started).error();
    return lifecycle::print_service_start_result(started->metadata, started->started);
  }
  error::Status operator()(const cli::service_commands::On& on) const {
    lifecycle::cleanup_orphaned_workspace_services_for_root();
    return service::enable(agent_options(on.launch, on.access_token));
  }
  error::Status operator()(const cli::service_commands::Restart& restart) const {
    // The port is settled first: if that fails, the command returns before the cleanup and the
    // restart have run.
    auto port = lifecycle::service_restart_port(restart.launch.port);
    if (!port.ok()) return std::move(port).error();
    lifecycle::cleanup_orphaned_workspace_services_for_root();
    return lifecycle::restart_detached_service(lifecycle::service_launch_options(restart.launch, *port));
  }
  error::Status operator()(const cli::service_commands::Reset& reset) const {
    lifecycle::cleanup_orphaned_workspace_services_for_root();
    return service::reset(agent_options(reset.launch, reset.access_token));
  }
  error::Status operator()(const cli::service_commands::Stop&) const { return lifecycle::stop_project_service(); }
  error::Status operator()(const cli::service_commands::Kill&) const { return lifecycle::kill_all_services(); }
  error::Status operator()(const cli::service_commands::Killall&) const { return lifecycle::kill_all_services(); }
  error::Status operator()(const cli::service_commands::Status&) const { return lifecycle::service_status(); }
  error::Status operator()(const cli::service_commands::Off&) const { return service::disable(); }
  // This overload is here because the visit must cover `Run` too; reaching it gives an error and
  // starts nothing.
  error::Status operator()(const cli::service_commands::Run&) const {
    return error::Error("`service run` is dispatched by the entry point");
  }
};

}  // namespace

error::Status run_service_command(const cli::ServiceCommand& command) { return std::visit(Dispatch{}, command); }

}  // namespace kelmora::commands

#pragma once
// The start request of a detached service from the launch options of the command line: one
// conversion per command record (`service start|on|restart|reset`, `pair`, the default
// invocation, `orvane expose`), each with the stream profile its command chooses.
#include <cstdint>

#include "cli/command.hpp"
#include "cli/default_invocation.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::lifecycle {

//! The record's fields with `port` for its own, and the local stream profile its quality and
//! low latency choose.
ServiceLaunchOptions service_launch_options(const cli::LaunchSet& launch, std::uint16_t port);
ServiceLaunchOptions service_launch_options(const cli::RestartLaunchSet& launch, std::uint16_t port);
ServiceLaunchOptions service_launch_options(const cli::commands::Pair& pair, std::uint16_t port);
ServiceLaunchOptions service_launch_options(const cli::DefaultServiceLaunchOptions& options, std::uint16_t port);

//! Its port, bind, low latency and codec, the companion's stream profile, realtime streaming on,
//! the host GPU and no move to another port.
ServiceLaunchOptions service_launch_options(const cli::orvane_commands::Expose& expose);

}  // namespace kelmora::lifecycle

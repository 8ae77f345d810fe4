#pragma once
// `kelmora` without a command: find a healthy background service (the named one, the
// LaunchAgent job, the recorded detached service) or start one, optionally open the browser
// client, and print the addresses and pairing code under which it can be reached.
#include "cli/default_invocation.hpp"
#include "error/result.hpp"
#include "lifecycle/lifecycle.hpp"

namespace kelmora::main {

//! The detached start request of the default invocation: its profile, `auto_port` on.
lifecycle::ServiceLaunchOptions default_launch_options(const cli::DefaultServiceLaunchOptions& options);

//! "KelMora service is (already) running", a blank line, the address lines and "Pair:". The
//! lines are the browser client's URLs when `client` (the service serves a page), else a line
//! saying that no client is installed and the API's base URLs.
std::string default_road_text(const service::ServiceMetadata& metadata, bool started,
                              const std::optional<std::string>& simulator, bool client);

//! Whether the service at `base` serves the browser client: GET / answers 200.
bool serves_client(const std::string& base);

//! Runs the road and reports its failure on standard error; the exit status. With an explicit
//! service URL (`--server-url`, KELMORA_SERVER_URL) that service is reported and none started.
//! A lone word that names no device of the service's list is a usage error (status 2), with the
//! command it may be a typo of.
int run_default_road(const cli::DefaultServiceLaunchOptions& options, const std::optional<std::string>& explicit_url);

}  // namespace kelmora::main

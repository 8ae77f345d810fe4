#pragma once
// Which running service a command talks to, and which device it acts on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "service/metadata.hpp"

namespace kelmora::commands {

//! The `--server-url` value when given and not blank; with none given, `KELMORA_SERVER_URL`
//! when set and not blank; untrimmed. A blank `--server-url` yields none.
std::optional<std::string> explicit_service_url(const std::optional<std::string>& server_url);

//! The service a command talks to, with the record that describes it; none for a service named
//! by an explicit URL, which may be another machine's.
struct CommandService {
  std::string url;
  std::optional<service::ServiceMetadata> metadata;
};

//! The explicit URL; else the running LaunchAgent's loopback URL; else the recorded service
//! when it answers its health route; else the service started (or reused) here, with the options
//! of a recorded one that has gone where its record says them, else on 4310.
error::Result<CommandService> command_service(const std::optional<std::string>& server_url);

//! `command_service(server_url).url`.
error::Result<std::string> command_service_url(const std::optional<std::string>& server_url);

//! For input commands: an "android:" device always through the service; any other only with
//! an explicit URL. None: the input is performed in this process.
error::Result<std::optional<std::string>> command_service_url_for_udid(const std::string& udid,
                                                                       const std::optional<std::string>& server_url,
                                                                       const std::optional<std::string>& explicit_url);

//! Tells the services that may hold accessibility trees of the device (the explicit one, the
//! login job's, the recorded one) that this process sent it input, so that their next read of
//! it is fresh. Unreachable services are passed over.
void tell_services_input_changed(const std::optional<std::string>& server_url, std::string_view udid);

//! The services `tell_services_input_changed` tells, one URL per endpoint; found beforehand by a
//! command that waits for the device meanwhile.
std::vector<std::string> input_change_listeners(const std::optional<std::string>& server_url);
void tell_input_changed(const std::vector<std::string>& listeners, std::string_view udid);

//! `service_client::resolve_cli_device_udid` with the service found by `command_service_url`.
error::Result<std::string> resolve_cli_device_udid(const std::optional<std::string>& device_argument,
                                                   const std::optional<std::string>& device_option,
                                                   const std::optional<std::string>& server_url);

}  // namespace kelmora::commands

/*
 * Resolves the device before the service address, so a device that cannot be determined ends the
 * command before command_service_url is called.
 */
#include "commands/command_target.hpp"

#include <utility>

#include "commands/service_url.hpp"

namespace kelmora::commands {

error::Result<CommandTarget> command_target(const cli::Cli& cli, const std::optional<std::string>& udid) {
  auto device = resolve_cli_device_udid(udid, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  auto url = command_service_url(cli.server_url);
  if (!url) return std::move(url).error();
  return CommandTarget{std::move(*device), std::move(*url)};
}

}  // namespace kelmora::commands

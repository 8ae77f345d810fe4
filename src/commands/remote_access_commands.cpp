/*
 * Carries out the commands that stop services, control CoreSimulator, run a provider, pair, expose
 * or print a link. `run_remote_access_command` tests the parsed command against each kind in turn
 * and hands it to one operation, or returns none when no kind matches. Only `link` is worked out
 * here: it settles a device, finds a service, looks the device up in that service's list and
 * builds the URL from the device id and the service's addresses. That order matters, because the
 * lookup needs the service's URL and the addresses depend on whether the service came with a
 * record.
 */
#include "commands/remote_access_commands.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core_simulator/control.hpp"
#include "lifecycle/lifecycle.hpp"
#include "commands/orvane_expose.hpp"
#include "commands/pair_command.hpp"
#include "commands/service_url.hpp"
#include "remote_access/addresses.hpp"
#include "remote_access/companion_scripts.hpp"
#include "remote_access/links.hpp"
#include "service/metadata.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"

namespace kelmora::commands {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// A service named by its URL, perhaps another machine's: that URL is the one address known.
std::vector<remote_access::PairingAddress> named_service_addresses(std::string url) {
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  // Stays the kind when the URL does not parse, so the list still gets its one entry.
  std::string_view kind = remote_access::kLocalAddress;
  if (auto endpoint = service_client::parse_base_url(url); endpoint.ok()) {
    auto host = endpoint->host;
    // An IPv6 host loses its brackets before it is parsed as an address: "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto address = net::IpAddress::parse(host);
    if (!(address ? address->is_loopback() : text::equals_ignoring_ascii_case(host, "localhost")))
      kind = remote_access::advertised_host_kind(host);
  }
  std::vector<remote_access::PairingAddress> list;
  remote_access::push_pairing_address(list, kind, std::move(url));
  return list;
}

error::Status run_link_command(const cli::Cli& cli, const cli::commands::Link& link) {
  std::optional<std::string> simulator;
  // A blank simulator counts as none given, and the device is then resolved from the `cli`
  // options.
  if (link.simulator && !text::trim(*link.simulator).empty()) simulator = std::string(text::trim(*link.simulator));
  // A simulator named in place is matched below against the recorded service's list.
  auto device = simulator ? error::Result<std::string>(*simulator)
                          : resolve_cli_device_udid(std::nullopt, cli.device, cli.server_url);
  if (!device) return std::move(device).error();
  // The service every command finds: the named one, the login job's, the recorded one, or one
  // started here.
  auto service = command_service(cli.server_url);
  if (!service) return std::move(service).error();
  auto target = service_client::select_orvane_simulator(service->url, *device);
  // Two outcomes are kept apart: a failed lookup ends the command, while an empty result only
  // means that the service does not list the device.
  if (!target) return std::move(target).error();
  if (!*target && simulator && !text::equals_ignoring_ascii_case(*simulator, *device))
    if (auto by_name = service_client::select_orvane_simulator(service->url, *simulator); by_name.ok()) *target = *by_name;
  // A device that is not listed still gets a link, made with the id as it was given; its name and
  // runtime are then null in the JSON.
  const auto udid = *target ? (*target)->udid : *device;
  // A service named by an explicit URL comes without metadata, so its URL is the only address to
  // offer.
  const auto addresses = service->metadata ? remote_access::service_addresses(*service->metadata, std::nullopt)
                                           : named_service_addresses(service->url);
  auto url = remote_access::kelmora_open_link(link.base, udid, addresses);
  if (!url) return std::move(url).error();
  if (!link.json) {
    std::printf("%s\n", url->c_str());
    return {};
  }
  service_client::println_json(nlohmann::json{{"addresses", remote_access::to_json(addresses)},
                                   {"name", *target ? nlohmann::json((*target)->name) : nlohmann::json(nullptr)},
                                   {"ok", true},
                                   {"runtimeName", *target ? text_or_null((*target)->runtime_name) : nlohmann::json(nullptr)},
                                   {"udid", udid},
                                   {"url", *url}});
  return {};
}

}  // namespace

std::optional<error::Status> run_remote_access_command(const cli::Cli& cli) {
  if (std::holds_alternative<cli::commands::Kill>(cli.command) ||
      std::holds_alternative<cli::commands::Killall>(cli.command))
    return lifecycle::kill_all_services();
  if (const auto* core = std::get_if<cli::commands::CoreSimulator>(&cli.command)) {
    if (std::holds_alternative<cli::core_simulator_commands::Start>(core->command)) return core_simulator::start();
    if (std::holds_alternative<cli::core_simulator_commands::Shutdown>(core->command))
      return core_simulator::shutdown();
    // The remaining case: whatever is neither start nor shutdown restarts.
    return core_simulator::restart();
  }
  if (const auto* provider = std::get_if<cli::commands::Provider>(&cli.command))
    return remote_access::run_provider_command(provider->command);
  if (const auto* pair = std::get_if<cli::commands::Pair>(&cli.command)) return pair_global_service(*pair);
  if (const auto* orvane = std::get_if<cli::commands::Orvane>(&cli.command)) {
    // `std::get` throws when the variant holds another type, so a second `orvane` subcommand needs
    // its own test before this line.
    auto expose = std::get<cli::orvane_commands::Expose>(orvane->command);
    // Low latency overrides a codec chosen on the command line. The change is made to a copy,
    // since `cli` is const.
    if (expose.low_latency) expose.video_codec = cli::VideoCodecMode::Software;
    return expose_to_orvane(std::move(expose));
  }
  if (const auto* link = std::get_if<cli::commands::Link>(&cli.command)) return run_link_command(cli, *link);
  return std::nullopt;
}

}  // namespace kelmora::commands

/*
 * Prepares the per-user service for pairing and prints what the companion app needs to reach it.
 * The run settles the port, picks a host to advertise, clears services that stand in the way,
 * installs or reuses the agent and waits until it answers. Only then are the addresses and deep
 * link built, from the port and host the installation returned and not from the requested ones.
 * Progress goes to standard error throughout, and the result to standard output as JSON or as text
 * with a QR code.
 */
#include "commands/pair_command.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/token.hpp"
#include "cli/value_sets.hpp"
#include "lifecycle/launch_options.hpp"
#include "lifecycle/lifecycle.hpp"
#include "lifecycle/process_control.hpp"
#include "service/state_paths.hpp"
#include "remote_access/addresses.hpp"
#include "remote_access/pairing_qr.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"

namespace kelmora::commands {
namespace {

using remote_access::PairingAddress;

// The host to advertise: the given text as typed, else the LAN address, else the Tailscale one.
std::optional<std::string> pairing_advertise_host(const std::optional<std::string>& given) {
  // Typed text wins without any check, even when blank; pairing_addresses is where a blank host is
  // left out.
  if (given) return given;
  if (auto lan = remote_access::detect_lan_ip()) return lan->to_string();
  if (auto tailscale = remote_access::detect_tailscale_ip()) return tailscale->to_string();
  return std::nullopt;
}

// Local, the advertised host, then the probes again; no device in any URL.
std::vector<PairingAddress> pairing_addresses(std::uint16_t port, const std::optional<std::string>& advertise_host) {
  // The order of the pushes is the order in which the addresses are offered. The loopback entry is
  // always first, so the list is never empty even when both probes find nothing.
  std::vector<PairingAddress> list;
  remote_access::push_pairing_address(list, remote_access::kLocalAddress, service_client::http_url_for_host("127.0.0.1", port));
  // Blank hosts and the two loopback spellings are skipped because the first entry already covers
  // them. The loopback comparison is exact, on the untrimmed text.
  if (advertise_host && !text::trim(*advertise_host).empty() && *advertise_host != "127.0.0.1" &&
      *advertise_host != "localhost")
    remote_access::push_pairing_address(list, remote_access::advertised_host_kind(*advertise_host),
                                        service_client::http_url_for_host(*advertise_host, port));
  if (auto lan = remote_access::detect_lan_ip())
    remote_access::push_pairing_address(list, remote_access::kLanAddress, service_client::http_url_for_host(lan->to_string(), port));
  if (auto tailscale = remote_access::detect_tailscale_ip())
    remote_access::push_pairing_address(list, remote_access::kTailscaleAddress,
                                        service_client::http_url_for_host(tailscale->to_string(), port));
  return list;
}

// A record on `port` found through the metadata file is stopped so the LaunchAgent can take it.
void stop_foreground_service_on(std::uint16_t port) {
  // Unreadable metadata, no record, or a record on another port all mean there is nothing to stop.
  // With port 4310 requested, a service recorded on 4311 keeps running.
  auto recorded = service::read_service_metadata();
  if (!recorded.ok() || !*recorded || (*recorded)->port != port) return;
  (void)lifecycle::terminate_recorded_service(**recorded, service::service_metadata_path());
  // The error_code overload keeps a file that is already gone or cannot be removed from throwing;
  // pairing goes on either way.
  std::error_code ignored;
  std::filesystem::remove(service::service_metadata_path(), ignored);
  print_pair_progress(fmt::format("stopped foreground service on port {} before installing LaunchAgent", port));
}

}  // namespace

// Kept off standard output so that the JSON printed there can be parsed without filtering.
void print_pair_progress(std::string message) { std::fprintf(stderr, "kelmora pair: %s\n", message.c_str()); }

error::Status pair_global_service(cli::commands::Pair options) {
  // An explicit port wins, then the port of the installed service, then 4310. Reusing the
  // installed port keeps a plain second run on the port chosen earlier; a failure to read it ends
  // the command, while having none does not.
  std::uint16_t port = 4310;
  if (options.port) {
    port = *options.port;
  } else {
    print_pair_progress("checking the installed service port");
    auto installed = service::installed_port();
    if (!installed) return std::move(installed).error();
    port = installed->value_or(4310);
  }
  print_pair_progress(fmt::format("requesting port {}", port));
  print_pair_progress("detecting LAN and Tailscale addresses");
  const auto advertise_host = pairing_advertise_host(options.advertise_host);
  print_pair_progress("starting or reusing the global KelMora service");

  // A foreground service on the port is stopped only when the agent is not active. This has to
  // happen before the installation below, which needs the port free.
  auto active = service::active();
  if (!active) return std::move(active).error();
  if (!*active) stop_foreground_service_on(port);
  lifecycle::cleanup_orphaned_workspace_services_for_root();

  lifecycle::ServiceLaunchOptions launch = lifecycle::service_launch_options(options, port);
  // Set after the options are converted, so that a detected address is used when the user gave
  // none.
  launch.advertise_host = advertise_host;
  auto installed = service::pair(lifecycle::service_options_from(launch));
  if (!installed) return std::move(installed).error();
  print_pair_progress(fmt::format("{} {} on port {}; logs: {}, {}", installed->reused ? "using" : "installed",
                                  installed->label, installed->port, installed->stdout_log.string(),
                                  installed->stderr_log.string()));

  // Without a code nothing can be paired, so this fails before the wait for health.
  if (!installed->pairing_code) return error::Error("KelMora service did not publish a pairing code");
  const auto& pairing_code = *installed->pairing_code;
  // Health is checked over loopback, which works even when no LAN or Tailscale address was found.
  const auto local_url = service_client::http_url_for_host("127.0.0.1", installed->port);
  std::optional<std::string> server_id;
  // The identity is derived from the access token; without a token the deep link gets none and the
  // JSON shows null.
  if (installed->access_token) server_id = auth::server_identity_for_token(*installed->access_token);
  if (!installed->advertise_host) {
    print_pair_progress("no LAN or Tailscale address detected; local pairing only");
  } else {
    print_pair_progress(fmt::format("advertising {}:{}", *installed->advertise_host, installed->port));
  }
  print_pair_progress(fmt::format("waiting for service health at {}", local_url));
  // Only the URL and port are filled in; the other fields keep their defaults.
  service::ServiceMetadata target;
  target.http_url = local_url;
  target.port = installed->port;
  KELMORA_TRY(lifecycle::wait_for_service(target));
  print_pair_progress("service is ready; rendering pairing QR");

  const auto addresses = pairing_addresses(installed->port, installed->advertise_host);
  const auto deep_link = remote_access::pairing_deep_link(addresses, pairing_code, server_id);
  // The JSON form returns here, so no QR code is generated for it and a QR failure cannot affect
  // it.
  if (options.json) {
    service_client::println_json(nlohmann::json{{"addresses", remote_access::to_json(addresses)},
                                     {"ok", true},
                                     {"pairUrl", deep_link},
                                     {"pairingCode", pairing_code},
                                     {"pid", nullptr},
                                     {"projectRoot", nullptr},
                                     {"serverId", server_id ? nlohmann::json(*server_id) : nlohmann::json(nullptr)},
                                     {"service", installed->label},
                                     {"started", !installed->reused},
                                     {"target", "service"},
                                     {"url", local_url}});
    return {};
  }
  std::string head = "🔐 KelMora pairing\n\n" + remote_access::address_lines(addresses) +
                     remote_access::address_line("Pair:", remote_access::format_pairing_code(pairing_code)) +
                     "\nScan this with KelMora for iOS:\n\n";
  // Written and flushed before the QR code is generated: if that step fails, the addresses and the
  // pairing code are already on screen, and only the QR code and the deep link are lost.
  std::fputs(head.c_str(), stdout);
  std::fflush(stdout);
  auto qr = remote_access::terminal_qr_code(deep_link);
  if (!qr) return std::move(qr).error().context("generate pairing QR code");
  const auto tail = *qr + "\n" + remote_access::address_line("Deep Link:", deep_link);
  std::fputs(tail.c_str(), stdout);
  return {};
}

}  // namespace kelmora::commands

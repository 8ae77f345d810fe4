/*
 * Advertises the service on the local network by running `dns-sd` as a child process with
 * arguments built from the configuration. Advertising is optional: a loopback bind, a missing tool
 * or a failed spawn each yield no advertisement, and the two failures are logged as warnings
 * instead of being returned.
 */
#include "main/bonjour_advertisement.hpp"

#include <cerrno>

#include "auth/token.hpp"
#include "logging/logging.hpp"
#include "platform/host_paths.hpp"
#include "text/utf8.hpp"

namespace kelmora::main {
namespace {

constexpr std::string_view kBonjourTarget = "kelmora::bonjour";

}  // namespace

std::string BonjourAdvertisement::instance_name(const config::Config& config) {
  auto host = text::trim_unicode(config.advertise_host);
  // The comparison is exact after trimming: " localhost " gives plain "KelMora", while
  // "studio.lan" gives "KelMora studio.lan".
  if (host.empty() || host == "127.0.0.1" || host == "localhost") return "KelMora";
  return "KelMora " + std::string(host);
}

std::vector<std::string> BonjourAdvertisement::arguments(const config::Config& config) {
  // -R registers a service and takes name, type, domain and port in this order; the key=value
  // strings after them become its TXT record, so they must stay last.
  return {"-R",
          instance_name(config),
          "_kelmora._tcp.",
          "local.",
          std::to_string(config.port),
          "sid=" + auth::server_identity_for_token(config.access_token),
          "host=" + config.advertise_host,
          "hid=" + config.host_id,
          "hname=" + config.host_name,
          "kind=" + std::string(config::server_kind_label(config.server_kind))};
}

std::optional<BonjourAdvertisement> BonjourAdvertisement::start(const config::Config& config) {
  if (config.bind.is_loopback()) return std::nullopt;
  auto program = platform::host_tool("dns-sd");
  if (!program) {
    logging::warn(kBonjourTarget, "Unable to advertise Bonjour service with dns-sd: {}",
                  error::system_error(ENOENT, "start dns-sd").to_string());
    return std::nullopt;
  }
  auto child = process::Child::spawn_quiet(*program, arguments(config));
  if (!child.ok()) {
    logging::warn(kBonjourTarget, "Unable to advertise Bonjour service with dns-sd: {}", child.error().to_string());
    return std::nullopt;
  }
  logging::info(kBonjourTarget, "Advertising Bonjour service '{}' on _kelmora._tcp. port {}", instance_name(config), config.port);
  return BonjourAdvertisement(std::move(*child));
}

}  // namespace kelmora::main

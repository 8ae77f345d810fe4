#include "main/bonjour_advertisement.hpp"

#include <unistd.h>

#include <filesystem>

#include "auth/token.hpp"
#include "env/settings.hpp"
#include "logging/logging.hpp"
#include "platform/host_paths.hpp"
#include "text/ascii.hpp"

namespace kelmora {
namespace {

constexpr std::string_view kTarget = "kelmora::bonjour";

// `dns-sd` from the executable search path; the platform overlay's copy first when it has one.
std::string find_dns_sd() {
  auto overlay = platform::host_path("/usr/bin/dns-sd");
  if (overlay != std::filesystem::path("/usr/bin/dns-sd")) return overlay.string();
  std::string search = env::get("PATH").value_or("/usr/bin:/bin");
  std::string_view path = search;
  while (!path.empty()) {
    auto colon = path.find(':');
    auto dir = path.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / "dns-sd";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return "dns-sd";
}

}  // namespace

std::string BonjourAdvertisement::instance_name(const config::Config& config) {
  auto host = text::trim(config.advertise_host);
  if (host.empty() || host == "127.0.0.1" || host == "localhost") return "KelMora";
  return "KelMora " + std::string(host);
}

std::vector<std::string> BonjourAdvertisement::arguments(const config::Config& config) {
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
  auto child = process::Child::spawn_quiet(find_dns_sd(), arguments(config));
  if (!child.ok()) {
    logging::warn(kTarget, "Unable to advertise Bonjour service with dns-sd: {}", child.error().to_string());
    return std::nullopt;
  }
  logging::info(kTarget, "Advertising Bonjour service '{}' on _kelmora._tcp. port {}", instance_name(config), config.port);
  return BonjourAdvertisement(std::move(*child));
}

}  // namespace kelmora

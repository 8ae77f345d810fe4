/*
 * Finds the URL of the service a command should talk to, starting one if need be.
 * `command_service_url` tries in order an explicit URL, the active service, the recorded service
 * if it answers a health request, and finally a start with the default options. The two device
 * helpers build on that search.
 */
#include "main/service_url.hpp"

#include "env/settings.hpp"
#include "lifecycle/lifecycle.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"

namespace kelmora {
namespace {

// The service a command starts when none runs: 4310 on loopback, the "full" profile.
ServiceLaunchOptions default_launch_options() {
  ServiceLaunchOptions options;
  options.port = 4310;
  options.bind = net::IpAddress::loopback_v4();
  options.stream_quality = "full";
  options.video_codec = VideoCodecMode::Auto;
  options.android_gpu = AndroidGpuMode::Host;
  return options;
}

}  // namespace

std::optional<std::string> explicit_service_url(const std::optional<std::string>& server_url) {
  if (server_url) {
    // A blank argument ends the lookup here without consulting KELMORA_SERVER_URL; any other is
    // returned untrimmed.
    if (text::trim(*server_url).empty()) return std::nullopt;
    return server_url;
  }
  auto setting = env::get_utf8("KELMORA_SERVER_URL");
  if (setting && !text::trim(*setting).empty()) return setting;
  return std::nullopt;
}

error::Result<std::string> command_service_url(const std::optional<std::string>& server_url) {
  if (auto url = explicit_service_url(server_url)) return *url;
  auto active = service::active();
  if (!active) return std::move(active).error();
  if (*active) return cli::http_url_for_host("127.0.0.1", (*active)->port);
  // A failed read or health request is not reported as an error; it only leads on to the start
  // below.
  if (auto recorded = service::read_service_metadata(); recorded.ok() && *recorded) {
    const auto& url = (*recorded)->http_url;
    if (cli::http_request_json(url, "GET", "/api/health", std::nullopt, cli::client_options_for(url)).ok()) return url;
  }
  auto started = ensure_singleton_service_with_status(default_launch_options());
  if (!started) return std::move(started).error();
  return started->metadata.http_url;
}

error::Result<std::optional<std::string>> command_service_url_for_udid(const std::string& udid,
                                                                       const std::optional<std::string>& server_url,
                                                                       const std::optional<std::string>& explicit_url) {
  // An Android id requires a URL, which may mean starting a service. Other ids get `explicit_url`
  // back as passed, possibly empty, and `server_url` plays no part for them.
  if (cli::is_android_device_id(udid)) {
    auto url = command_service_url(server_url);
    if (!url) return std::move(url).error();
    return std::optional<std::string>(std::move(*url));
  }
  return explicit_url;
}

error::Result<std::string> resolve_cli_device_udid(const std::optional<std::string>& device_argument,
                                                   const std::optional<std::string>& device_option,
                                                   const std::optional<std::string>& server_url) {
  // The callback holds `server_url` by reference, so it is valid only during this call.
  return cli::resolve_cli_device_udid(device_argument, device_option,
                                      [&] { return command_service_url(server_url); });
}

}  // namespace kelmora

/*
 * Finds the service a command talks to and passes word of input on to services that may be
 * running. `command_service` tries an explicit URL, the active login job, the recorded service and
 * at last a start of its own, and the URL and device functions build on it.
 * `input_change_listeners` looks in the first three places too, but starts nothing and skips a
 * source that fails. Input for devices that are not Android stays in this process unless an
 * explicit URL is passed.
 */
#include "commands/service_url.hpp"

#include "commands/in_process_native.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "lifecycle/lifecycle.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"

namespace kelmora::commands {
namespace {

// The service a command starts when none runs: 4310 on loopback, the "full" profile.
lifecycle::ServiceLaunchOptions default_launch_options() {
  lifecycle::ServiceLaunchOptions options;
  options.port = 4310;
  options.bind = net::IpAddress::loopback_v4();
  options.stream_quality = "full";
  options.video_codec = cli::VideoCodecMode::Auto;
  options.android_gpu = cli::AndroidGpuMode::Host;
  return options;
}

}  // namespace

std::optional<std::string> explicit_service_url(const std::optional<std::string>& server_url) {
  if (server_url) {
    // Returning here keeps the environment out of it: with a blank option, `KELMORA_SERVER_URL` is
    // not read.
    if (text::trim(*server_url).empty()) return std::nullopt;
    return server_url;
  }
  auto setting = env::get_utf8("KELMORA_SERVER_URL");
  if (setting && !text::trim(*setting).empty()) return setting;
  return std::nullopt;
}

error::Result<CommandService> command_service(const std::optional<std::string>& server_url) {
  if (auto url = explicit_service_url(server_url)) return CommandService{*url, std::nullopt};
  auto active = service::active();
  // A failure to query the login job ends the search; only a successful answer of "none" goes on
  // to the record.
  if (!active) return std::move(active).error();
  if (*active) {
    // The port must be read before the next line moves the job's description away.
    auto url = service_client::http_url_for_host("127.0.0.1", (*active)->port);
    auto metadata = lifecycle::metadata_from_launch_agent(std::move(**active));
    if (!metadata) return std::move(metadata).error();
    return CommandService{std::move(url), std::move(*metadata)};
  }
  auto options = default_launch_options();
  // A record that cannot be read is treated like a missing one, and the default options stand.
  if (auto recorded = service::read_service_metadata(); recorded.ok() && *recorded) {
    // A copy, because the record is moved into the result below while the URL is still needed.
    const auto url = (*recorded)->http_url;
    // Any failed health request, be it a refused connection or a timeout, counts as the service
    // having gone.
    if (service_client::http_request_json(url, "GET", "/api/health", std::nullopt, service_client::client_options_for(url)).ok())
      return CommandService{url, std::move(**recorded)};
    // Should it have gone, its successor runs as it ran: its port, its Android SDK, ….
    options = lifecycle::with_recorded_options(**recorded, options, options);
  }
  // A service that answers a second time is used, not replaced for options it was not asked for.
  auto started = lifecycle::ensure_answering_service(std::move(options));
  if (!started) return std::move(started).error();
  // Copied out before the metadata that holds it is moved.
  auto url = started->metadata.http_url;
  return CommandService{std::move(url), std::move(started->metadata)};
}

error::Result<std::string> command_service_url(const std::optional<std::string>& server_url) {
  auto found = command_service(server_url);
  if (!found) return std::move(found).error();
  return std::move(found->url);
}

std::vector<std::string> input_change_listeners(const std::optional<std::string>& server_url) {
  std::vector<std::string> urls;
  if (auto url = explicit_service_url(server_url)) urls.push_back(*url);
  // A failed read of the port, or of the record below, only leaves out that source.
  if (auto port = service::installed_port(); port.ok() && *port) urls.push_back(service_client::http_url_for_host("127.0.0.1", **port));
  if (auto recorded = service::read_service_metadata(); recorded.ok() && *recorded) urls.push_back((*recorded)->http_url);
  std::vector<std::string> listeners;
  std::vector<service_client::HttpEndpoint> endpoints;
  for (auto& url : urls) {
    auto endpoint = service_client::parse_base_url(url);
    if (!endpoint || std::find(endpoints.begin(), endpoints.end(), *endpoint) != endpoints.end()) continue;
    endpoints.push_back(*endpoint);
    listeners.push_back(std::move(url));
  }
  return listeners;
}

void tell_input_changed(const std::vector<std::string>& listeners, std::string_view udid) {
  const std::string path = "/api/simulators/" + service_client::url_path_component(udid) + "/input-changed";
  for (const auto& url : listeners) {
    auto options = service_client::client_options_for(url);
    // Bounds the write and the read at two seconds each. The listeners are told one after another,
    // so the waits of silent ones add up.
    options.write_timeout = options.read_timeout = std::chrono::seconds(2);
    // A service that does not answer holds no tree of this input.
    (void)service_client::http_request(url, "POST", path, std::nullopt, options);
  }
}

void tell_services_input_changed(const std::optional<std::string>& server_url, std::string_view udid) {
  tell_input_changed(input_change_listeners(server_url), udid);
}

error::Result<std::optional<std::string>> command_service_url_for_udid(const std::string& udid,
                                                                       const std::optional<std::string>& server_url,
                                                                       const std::optional<std::string>& explicit_url) {
  // An Android device takes the full search, which may start a service, and uses `server_url`;
  // `explicit_url` plays no part in this branch.
  if (service_client::is_android_device_id(udid)) {
    auto url = command_service_url(server_url);
    if (!url) return std::move(url).error();
    return std::optional<std::string>(std::move(*url));
  }
  // With no URL the caller performs the input itself, so the device is noted before none is
  // returned.
  if (!explicit_url) note_in_process_device(udid);
  return explicit_url;
}

error::Result<std::string> resolve_cli_device_udid(const std::optional<std::string>& device_argument,
                                                   const std::optional<std::string>& device_option,
                                                   const std::optional<std::string>& server_url) {
  // The search is passed as a callback because it may start a service: it runs only if the
  // resolver calls it. It captures `server_url` by reference, so it must not outlive this call.
  return service_client::resolve_cli_device_udid(device_argument, device_option,
                                      [&] { return command_service_url(server_url); });
}

}  // namespace kelmora::commands

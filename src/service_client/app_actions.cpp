/*
 * Builds the JSON body for a launch or an open-URL action and returns the status of
 * `service_action_ok` unchanged. The views are copied into strings for the body; neither the
 * bundle id nor the URL is checked here.
 */
#include "service_client/app_actions.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace kelmora::service_client {

error::Status service_launch(std::string_view base_url, std::string_view udid, std::string_view bundle_id,
                             const HttpClientOptions& options) {
  return service_action_ok(base_url, udid, {{"action", "launch"}, {"bundleId", std::string(bundle_id)}}, options);
}

error::Status service_open_url(std::string_view base_url, std::string_view udid, std::string_view url,
                               const HttpClientOptions& options) {
  return service_action_ok(base_url, udid, {{"action", "openUrl"}, {"url", std::string(url)}}, options);
}

}  // namespace kelmora::service_client

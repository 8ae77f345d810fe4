#pragma once
// The launch and open-URL actions of one device, as the app commands and the flow runner send
// them through the service.
#include <string_view>

#include "error/result.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::service_client {

//! {"action": "launch", "bundleId"} through `service_action` (retried while transient); the
//! answer dropped.
error::Status service_launch(std::string_view base_url, std::string_view udid, std::string_view bundle_id,
                             const HttpClientOptions& options);

//! {"action": "openUrl", "url"} through `service_action`, the same way.
error::Status service_open_url(std::string_view base_url, std::string_view udid, std::string_view url,
                               const HttpClientOptions& options);

}  // namespace kelmora::service_client

#pragma once
// `kelmora camera sources`, `start`, `switch`, `status` and `stop`: a device's camera feed
// through the service.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! {"arg", "kind"} of the one source the camera options choose; the placeholder when none.
error::Result<nlohmann::json> camera_source_from_args(const std::optional<std::string>& file,
                                                      const cli::ThreeStateText& webcam, bool placeholder);

//! One camera request, tried again every 150 ms for 8 s while it fails as a connection does.
error::Result<nlohmann::json> service_camera_request_json(std::string_view base_url, std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<nlohmann::json>& body);

error::Status run_camera_command(const cli::Cli& cli, const cli::commands::Camera& camera);

}  // namespace kelmora::commands

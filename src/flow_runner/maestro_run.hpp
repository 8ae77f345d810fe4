#pragma once
// Running a Maestro-format flow against one device through the service: the flow read in full,
// the artifacts directory made, then each command in order as an action posted to the device,
// a screenshot saved or a local pause, with a failure screenshot for each failed command and
// the flow report.
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "batch/flow_yaml.hpp"
#include "error/result.hpp"
#include "service_client/http_client.hpp"

namespace kelmora::flow_runner {

//! The flow report {"artifactsDir", "failureCount", "flow", "ok", "steps", "udid"}; fails only
//! when the flow cannot be read, one of its commands cannot be planned (then nothing is sent) or
//! the artifacts directory cannot be made. `onFlowStart` runs first (the commands only when it
//! passed, unless `continue_on_error`), `onFlowComplete` last in every case; their records carry
//! "hook". A failed `optional` command is recorded with "optional": true and counts no failure.
error::Result<nlohmann::json> run_maestro_flow(std::string_view base_url, std::string_view udid,
                                               const std::filesystem::path& flow,
                                               const std::optional<std::filesystem::path>& artifacts_dir,
                                               bool continue_on_error,
                                               const service_client::HttpClientOptions& options);

//! One command: its result (an object or null) or its error.
error::Result<nlohmann::json> run_maestro_command(std::string_view base_url, std::string_view udid,
                                                  const batch::YamlValue& command,
                                                  const std::filesystem::path& artifacts_dir,
                                                  const service_client::HttpClientOptions& options);

//! GET the device's screenshot and write it to `path`, replacing what is there; a reply that is
//! not a PNG image is refused and nothing is written.
error::Status save_device_screenshot(std::string_view base_url, std::string_view udid,
                                     const std::filesystem::path& path,
                                     const service_client::HttpClientOptions& options);

}  // namespace kelmora::flow_runner

#pragma once
// `kelmora pasteboard`, `camera`, `logs`, `sample`, `screenshot` and `record`: a device's
// pasteboard, camera feed, log, process samples, screen image and video through the service.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {


//! Exactly one of the text, standard input or the file, read whole as UTF-8 and not trimmed.
error::Result<std::string> read_text_input(const std::optional<std::string>& text, bool from_stdin,
                                           const std::optional<std::filesystem::path>& file);

//! {"arg", "kind"} of the one source the camera options choose; the placeholder when none.
error::Result<nlohmann::json> camera_source_from_args(const std::optional<std::string>& file,
                                                      const ThreeStateText& webcam, bool placeholder);

//! One camera request, tried again every 150 ms for 8 s while it fails as a connection does.
error::Result<nlohmann::json> service_camera_request_json(std::string_view base_url, std::string_view method,
                                                          std::string_view path,
                                                          const std::optional<nlohmann::json>& body);

//! POST /api/simulators/{udid}/processes/{pid}/sample?seconds= with seconds held to 1-30.
error::Result<nlohmann::json> service_post_sample(std::string_view base_url, std::string_view udid,
                                                  std::int32_t pid, std::uint64_t seconds);

//! Plain decimal without an exponent, without a fraction when whole ("30", "0.5").
std::string plain_decimal(double value);

error::Status run_pasteboard_command(const Cli& cli, const commands::Pasteboard& pasteboard);
error::Status run_camera_command(const Cli& cli, const commands::Camera& camera);
error::Status run_logs_command(const Cli& cli, const commands::Logs& logs);
error::Status run_sample_command(const Cli& cli, const commands::Sample& sample);
error::Status run_screenshot_command(const Cli& cli, const commands::Screenshot& screenshot);
error::Status run_record_command(const Cli& cli, const commands::Record& record);

//! Runs `list`, `processes`, `stats` or one of the commands above; none for any other command.
std::optional<error::Status> run_list_or_media_command(const Cli& cli);

}  // namespace kelmora

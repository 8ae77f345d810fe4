/*
 * Maps each camera subcommand to one HTTP request and prints the JSON reply. The subcommands that
 * act on a device resolve it and the service address first, and those that set a feed then build
 * the source object, so clashing source flags are reported only after the target was found. Every
 * request goes through one function that repeats it while the connection to the service seems to
 * be failing.
 */
#include "commands/camera_command.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "camera/camera.hpp"
#include "commands/command_target.hpp"
#include "commands/positional_args.hpp"
#include "commands/service_url.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// Bounds when another attempt may follow, not the total time. A failure at 7.95 s still pauses 150
// ms and tries again at about 8.1 s; that attempt is the last, however long it takes.
constexpr std::chrono::milliseconds kCameraRetryDeadline{8000};
constexpr std::chrono::milliseconds kCameraRetryPause{150};

// Failures are told apart by their message text alone. The marks must be lower case because the
// message is lowered first, and rewording the client's errors would silently end the retries for
// them.
bool is_transient_camera_failure(const std::string& message) {
  const std::string lower = text::ascii_lower(message);
  for (std::string_view mark : {"parse kelmora service json response", "connect to kelmora service",
                                "connection reset", "broken pipe", "unexpected eof"})
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

error::Status print_json_reply(error::Result<Json> reply) {
  if (!reply) return std::move(reply).error();
  service_client::println_json(*reply);
  return {};
}

std::string camera_path(std::string_view udid, std::string_view tail = {}) {
  return fmt::format("/api/simulators/{}/camera{}", service_client::url_path_component(udid), tail);
}

}  // namespace

error::Result<Json> camera_source_from_args(const std::optional<std::string>& file, const cli::ThreeStateText& webcam,
                                            bool placeholder) {
  // Counts the flags given: --file with --placeholder makes 1 + 0 + 1 = 2 and is refused, while
  // none at all makes 0 and passes.
  if (int{file.has_value()} + int{webcam.has_value()} + int{placeholder} > 1)
    return error::Error("Choose only one camera source: --file, --webcam, or --placeholder.");
  // Neither --placeholder nor the absence of flags changes this default, so both give the same
  // source.
  camera::CameraSource source;
  if (file) {
    source = camera::file_source(std::string(text::trim_unicode(*file)));
  } else if (webcam) {
    source.kind = camera::CameraSourceKind::webcam;
    // A bare --webcam and one with a blank value both leave the argument unset, which is sent as
    // null.
    if (webcam->value)
      if (auto id = text::trim_unicode(*webcam->value); !id.empty()) source.arg = std::string(id);
  }
  return Json{{"arg", source.arg ? Json(*source.arg) : Json(nullptr)}, {"kind", camera::kind_text(source.kind)}};
}

// The same method and body are sent on each attempt. A dropped connection does not show whether
// the service acted on the request, so whatever is sent through here must bear being repeated.
error::Result<Json> service_camera_request_json(std::string_view base_url, std::string_view method,
                                                std::string_view path, const std::optional<Json>& body) {
  const auto deadline = std::chrono::steady_clock::now() + kCameraRetryDeadline;
  const auto options = service_client::client_options_for(base_url);
  for (;;) {
    auto reply = service_client::http_request_json(base_url, method, path, body, options);
    if (reply || std::chrono::steady_clock::now() >= deadline || !is_transient_camera_failure(reply.error().message()))
      return reply;
    std::this_thread::sleep_for(kCameraRetryPause);
  }
}

error::Status run_camera_command(const cli::Cli& cli, const cli::commands::Camera& camera) {
  using namespace cli::camera_commands;
  // Listing the webcams concerns no device, so only the service address is resolved.
  if (std::holds_alternative<Sources>(camera.command)) {
    auto url = command_service_url(cli.server_url);
    if (!url) return std::move(url).error();
    return print_json_reply(service_camera_request_json(*url, "GET", "/api/camera/webcams", std::nullopt));
  }
  if (const auto* start = std::get_if<Start>(&camera.command)) {
    auto split = parse_optional_udid_value_args("camera start", start->args, "BUNDLE_ID");
    if (!split) return std::move(split).error();
    auto target = command_target(cli, split->first);
    if (!target) return std::move(target).error();
    auto source = camera_source_from_args(start->file, start->webcam, false);
    if (!source) return std::move(source).error();
    return print_json_reply(service_camera_request_json(
        target->service_url, "POST", camera_path(target->udid),
        Json{{"bundleId", split->second}, {"mirror", start->mirror}, {"source", std::move(*source)}}));
  }
  // An omitted mirror option is sent as null, which keeps it distinct from an explicit false;
  // start always sends a value.
  if (const auto* change = std::get_if<Switch>(&camera.command)) {
    auto target = command_target(cli, change->udid);
    if (!target) return std::move(target).error();
    auto source = camera_source_from_args(change->file, change->webcam, change->placeholder);
    if (!source) return std::move(source).error();
    return print_json_reply(service_camera_request_json(
        target->service_url, "POST", camera_path(target->udid, "/source"),
        Json{{"mirror", change->mirror ? Json(*change->mirror) : Json(nullptr)}, {"source", std::move(*source)}}));
  }
  // Stop and Status are what is left. A further subcommand needs its own branch above, or std::get
  // would throw for it here. Both use the same path and differ only in method: DELETE stops, GET
  // reads the status.
  const bool stop = std::holds_alternative<Stop>(camera.command);
  const auto& udid = stop ? std::get<Stop>(camera.command).udid : std::get<Status>(camera.command).udid;
  auto target = command_target(cli, udid);
  if (!target) return std::move(target).error();
  return print_json_reply(
      service_camera_request_json(target->service_url, stop ? "DELETE" : "GET", camera_path(target->udid), std::nullopt));
}

}  // namespace kelmora::commands

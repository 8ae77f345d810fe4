/*
 * Carries out the pasteboard, camera, logs, sample, screenshot and recording commands by calling
 * the service over HTTP, and routes these and the list commands from one visitor. A handler
 * typically resolves its target, gathers any input, sends a request, and then prints the JSON
 * reply or delivers the received bytes. Camera requests pass through a retry loop that tolerates a
 * service connection which breaks for a moment; the others are sent from here once. The first
 * failing step ends the command and its error is returned to the caller.
 */
#include "main/media_commands.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "camera/camera.hpp"
#include "main/command_target.hpp"
#include "main/progress_line.hpp"
#include "main/service_url.hpp"
#include "main/list_commands.hpp"
#include "main/positional_args.hpp"
#include "main/script_commands.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora {
namespace {

using Json = nlohmann::json;

// The deadline decides whether another attempt may start; it does not cut short one already
// running. When attempts fail at once, these values allow roughly fifty of them.
constexpr std::chrono::milliseconds kCameraRetryDeadline{8000};
constexpr std::chrono::milliseconds kCameraRetryPause{150};

// The failure is recognised by its message alone, so rewording one of these messages in the code
// that produces it would quietly end the retries. The message is lowered before the search, hence
// the marks must be lower case.
bool is_transient_camera_failure(const std::string& message) {
  const std::string lower = text::ascii_lower(message);
  for (std::string_view mark : {"parse kelmora service json response", "connect to kelmora service",
                                "connection reset", "broken pipe", "unexpected eof"})
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

// Text read here can end up in a JSON string, and nlohmann::json by default throws when it
// serializes ill-formed UTF-8. Checking at the point of reading gives an error that names the
// source instead.
error::Result<std::string> utf8_text(std::string bytes, std::string_view what) {
  if (auto bad = text::utf8_error_description(bytes)) return error::Error(fmt::format("{}: {}", what, *bad));
  return bytes;
}

error::Result<std::string> read_stdin() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, n);
    // A short read means either end of input or an error, and the ferror test after the loop tells
    // them apart. Input of exactly 65536 bytes takes a second read, which returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) return error::system_error(errno, "read standard input");
  return utf8_text(std::move(bytes), "read standard input");
}

error::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error::system_error(errno, fmt::format("read {}", path.string()));
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return error::system_error(errno, fmt::format("read {}", path.string()));
  return utf8_text(std::move(bytes), fmt::format("read {}", path.string()));
}

error::Status print_json_reply(error::Result<Json> reply) {
  if (!reply) return std::move(reply).error();
  cli::println_json(*reply);
  return {};
}

// `tail` is appended as it stands, so it has to bring its own slash: "/source" gives
// ".../camera/source".
std::string camera_path(std::string_view udid, std::string_view tail = {}) {
  return fmt::format("/api/simulators/{}/camera{}", cli::url_path_component(udid), tail);
}

error::Status run_pasteboard_get(const Cli& cli, const pasteboard_commands::Get& get) {
  auto target = command_target(cli, get.udid);
  if (!target) return std::move(target).error();
  auto reply = cli::http_request_json(target->service_url, "GET",
                                      fmt::format("/api/simulators/{}/pasteboard", cli::url_path_component(target->udid)),
                                      std::nullopt, cli::client_options_for(target->service_url));
  if (!reply) return std::move(reply).error();
  const auto text = reply->find("text");
  // Both keys are printed whatever the reply holds: text that is missing or not a string becomes
  // "". The iterator is dereferenced only after the tests before it have passed. The udid is the
  // resolved one, not the argument as typed.
  cli::println_json(Json{{"text", reply->is_object() && text != reply->end() && text->is_string() ? *text : Json("")},
                         {"udid", target->udid}});
  return {};
}

error::Status run_pasteboard_set(const Cli& cli, const pasteboard_commands::Set& set) {
  auto split = parse_optional_udid_text_args("pasteboard set", set.args, set.stdin || set.file.has_value());
  if (!split) return std::move(split).error();
  auto target = command_target(cli, split->first);
  if (!target) return std::move(target).error();
  // Input is read only after the target has been resolved, so a command that cannot find its
  // device fails without consuming standard input.
  auto text = read_text_input(split->second, set.stdin, set.file);
  if (!text) return std::move(text).error();
  auto sent = cli::service_post_ok(target->service_url, target->udid, "pasteboard", Json{{"text", *text}},
                                   cli::client_options_for(target->service_url));
  if (!sent) return std::move(sent).error();
  cli::println_json(Json{{"action", "pasteboard-set"}, {"ok", true}, {"udid", target->udid}});
  return {};
}

// Writes a screenshot's or recording's bytes to standard output or the file, then reports it.
error::Status deliver_media(const std::string& bytes, bool to_stdout, const std::optional<std::filesystem::path>& output,
                            std::string_view default_name, Json result) {
  // Here standard output carries the media bytes and nothing else. The JSON result is dropped,
  // since appending it would corrupt the image or video, and `output` is not consulted.
  if (to_stdout) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
      return error::system_error(errno, "write standard output");
    return {};
  }
  const std::filesystem::path path = output ? *output : std::filesystem::path(std::string(default_name));
  // A bare file name has an empty parent path and needs no directory. For the others,
  // create_directories makes the missing levels and does not treat an existing directory as an
  // error.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return error::system_error(ec.value(), fmt::format("create directory {}", path.parent_path().string()));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return error::system_error(errno, fmt::format("write {}", path.string()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a full disk may show up only at this point. The
  // stream is therefore tested after the close, and success is reported only after that test.
  out.close();
  if (!out) return error::system_error(errno, fmt::format("write {}", path.string()));
  // A path that is not UTF-8 is reported with its ill-formed bytes replaced.
  result["output"] = text::utf8_lossy(path.string());
  cli::println_json(result);
  return {};
}

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // huge number; 0 is used instead.
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

error::Result<std::string> read_text_input(const std::optional<std::string>& text, bool from_stdin,
                                           const std::optional<std::filesystem::path>& file) {
  // Presence is counted, not content, so an empty text argument is a valid single source. Passing
  // this check also guarantees that `file` has a value when the last line dereferences it.
  if (int{text.has_value()} + int{from_stdin} + int{file.has_value()} != 1)
    return error::Error("Specify exactly one input source: text argument, --stdin, or --file.");
  if (text) return *text;
  if (from_stdin) return read_stdin();
  return read_file(*file);
}

error::Result<Json> camera_source_from_args(const std::optional<std::string>& file, const ThreeStateText& webcam,
                                            bool placeholder) {
  // Unlike the text input, naming no source is accepted. `placeholder` matters only for this
  // count: by itself it gives the same default-constructed source as no option at all.
  if (int{file.has_value()} + int{webcam.has_value()} + int{placeholder} > 1)
    return error::Error("Choose only one camera source: --file, --webcam, or --placeholder.");
  camera::CameraSource source;
  if (file) {
    source = camera::file_source(std::string(text::trim_unicode(*file)));
  } else if (webcam) {
    // A webcam option without a value still selects the webcam kind but leaves `arg` unset. A
    // value of blanks only is trimmed to nothing and counts the same way, while " cam2 " is sent
    // as "cam2".
    source.kind = camera::CameraSourceKind::webcam;
    if (webcam->value)
      if (auto id = text::trim_unicode(*webcam->value); !id.empty()) source.arg = std::string(id);
  }
  // Both keys are present in each result; a source without an argument carries null.
  return Json{{"arg", source.arg ? Json(*source.arg) : Json(nullptr)}, {"kind", camera::kind_text(source.kind)}};
}

error::Result<Json> service_camera_request_json(std::string_view base_url, std::string_view method,
                                                std::string_view path, const std::optional<Json>& body) {
  // The steady clock keeps the retry window unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kCameraRetryDeadline;
  const auto options = cli::client_options_for(base_url);
  for (;;) {
    auto reply = cli::http_request_json(base_url, method, path, body, options);
    // Success, an expired window or a failure that is not transient returns the reply as it is, so
    // the caller sees the last error. Broken replies are retried too, which means a request sent
    // through here can reach the service more than once.
    if (reply || std::chrono::steady_clock::now() >= deadline || !is_transient_camera_failure(reply.error().message()))
      return reply;
    std::this_thread::sleep_for(kCameraRetryPause);
  }
}

error::Result<Json> service_post_sample(std::string_view base_url, std::string_view udid, std::int32_t pid,
                                        std::uint64_t seconds) {
  // Out-of-range durations are adjusted, not refused: 0 becomes 1 and 90 becomes 30.
  const std::uint64_t held = std::clamp<std::uint64_t>(seconds, 1, 30);
  return cli::http_request_json(
      base_url, "POST",
      fmt::format("/api/simulators/{}/processes/{}/sample?seconds={}", cli::url_path_component(udid), pid, held),
      std::nullopt, cli::client_options_for(base_url));
}

std::string plain_decimal(double value) {
  // The shortest digits that read back as the value, in fixed notation.
  char buffer[400];
  // Fixed notation keeps an exponent out of the query string this is used in: 30.0 gives "30" and
  // 0.5 gives "0.5". The buffer is sized for the extremes, as the largest double already needs 309
  // digits in this form.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

error::Status run_pasteboard_command(const Cli& cli, const commands::Pasteboard& pasteboard) {
  if (const auto* get = std::get_if<pasteboard_commands::Get>(&pasteboard.command)) return run_pasteboard_get(cli, *get);
  // std::get throws if the variant holds anything else, so a third pasteboard command needs its
  // own arm before this line.
  return run_pasteboard_set(cli, std::get<pasteboard_commands::Set>(pasteboard.command));
}

error::Status run_camera_command(const Cli& cli, const commands::Camera& camera) {
  using namespace camera_commands;
  // The webcam listing names no simulator in its path, so it needs the service address but no
  // target device.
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
    // `start` has no placeholder option, hence the fixed false. With neither a file nor a webcam,
    // the default source is sent.
    auto source = camera_source_from_args(start->file, start->webcam, false);
    if (!source) return std::move(source).error();
    return print_json_reply(service_camera_request_json(
        target->service_url, "POST", camera_path(target->udid),
        Json{{"bundleId", split->second}, {"mirror", start->mirror}, {"source", std::move(*source)}}));
  }
  if (const auto* change = std::get_if<Switch>(&camera.command)) {
    auto target = command_target(cli, change->udid);
    if (!target) return std::move(target).error();
    auto source = camera_source_from_args(change->file, change->webcam, change->placeholder);
    if (!source) return std::move(source).error();
    // An unset `mirror` is sent as null, so the service receives the key in either case. `start`
    // differs in that it sends its own value directly.
    return print_json_reply(service_camera_request_json(
        target->service_url, "POST", camera_path(target->udid, "/source"),
        Json{{"mirror", change->mirror ? Json(*change->mirror) : Json(nullptr)}, {"source", std::move(*source)}}));
  }
  // Stop and Status share one path and differ only in the HTTP method. Reaching this point has to
  // mean that the variant holds one of the two, because std::get<Status> throws otherwise; a new
  // camera command must be handled above.
  const bool stop = std::holds_alternative<Stop>(camera.command);
  const auto& udid = stop ? std::get<Stop>(camera.command).udid : std::get<Status>(camera.command).udid;
  auto target = command_target(cli, udid);
  if (!target) return std::move(target).error();
  return print_json_reply(
      service_camera_request_json(target->service_url, stop ? "DELETE" : "GET", camera_path(target->udid), std::nullopt));
}

error::Status run_logs_command(const Cli& cli, const commands::Logs& logs) {
  auto target = command_target(cli, logs.udid);
  if (!target) return std::move(target).error();
  auto reply = cli::http_request_json(
      target->service_url, "GET",
      fmt::format("/api/simulators/{}/logs?seconds={}&limit={}", cli::url_path_component(target->udid),
                  plain_decimal(logs.seconds), logs.limit),
      std::nullopt, cli::client_options_for(target->service_url));
  if (!reply) return std::move(reply).error();
  // A reply that is not an object, or has no entries, prints as an empty list. Other members of
  // the reply are not passed on.
  const auto entries = reply->is_object() ? reply->find("entries") : reply->end();
  cli::println_json(Json{{"entries", reply->is_object() && entries != reply->end() ? *entries : Json::array()}});
  return {};
}

error::Status run_sample_command(const Cli& cli, const commands::Sample& sample) {
  auto target = command_target(cli, sample.udid);
  if (!target) return std::move(target).error();
  std::int32_t pid = 0;
  if (sample.pid) {
    pid = *sample.pid;
  } else {
    // Without an explicit pid, the process to sample comes from the `selectedPid` of a performance
    // answer, which costs one more request.
    auto snapshot = service_performance_json(target->service_url, target->udid, std::nullopt);
    if (!snapshot) return std::move(snapshot).error();
    const auto selected = snapshot->is_object() ? snapshot->find("selectedPid") : snapshot->end();
    const bool usable = snapshot->is_object() && selected != snapshot->end() &&
                        (selected->is_number_integer() && !(selected->is_number_unsigned() &&
                                                             selected->get<std::uint64_t>() > INT64_MAX));
    if (!usable) return error::Error("No foreground simulator app process is available.");
    pid = static_cast<std::int32_t>(selected->get<std::int64_t>());
  }
  auto reply = service_post_sample(target->service_url, target->udid, pid, sample.seconds);
  if (!reply) return std::move(reply).error();
  // Stays null unless the reply has an object `sample` with a string `report`. When set, it points
  // into `reply`, which must outlive it.
  const Json* report = nullptr;
  if (auto it = reply->is_object() ? reply->find("sample") : reply->end(); reply->is_object() && it != reply->end() &&
                                                                           it->is_object())
    if (auto r = it->find("report"); r != it->end() && r->is_string()) report = &*r;
  // Without a readable report the whole reply is printed, so whatever the service did answer
  // remains visible.
  if (report == nullptr) {
    cli::println_json(*reply);
    return {};
  }
  std::string text = report->get<std::string>();
  // Ends the report with a newline without doubling one that is already there; an empty report
  // prints as a single newline.
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

error::Status run_screenshot_command(const Cli& cli, const commands::Screenshot& screenshot) {
  auto target = command_target(cli, screenshot.udid);
  if (!target) return std::move(target).error();
  // The body is image data, so this uses the raw request and not the JSON one.
  auto bytes = cli::http_request(
      target->service_url, "GET",
      fmt::format("/api/simulators/{}/screenshot.png{}", cli::url_path_component(target->udid),
                  screenshot.with_bezel ? "?bezel=true" : ""),
      std::nullopt, cli::client_options_for(target->service_url));
  if (!bytes) return std::move(bytes).error();
  // The Unix second in the default name keeps shots taken in different seconds from replacing each
  // other, as deliver_media truncates an existing file. An explicit `output` takes precedence over
  // this name.
  return deliver_media(*bytes, screenshot.stdout, screenshot.output,
                       fmt::format("Simulator Screenshot - {} - {}.png", target->udid, unix_seconds()),
                       Json{{"action", "screenshot"}, {"ok", true}, {"udid", target->udid}});
}

error::Status run_record_command(const Cli& cli, const commands::Record& record) {
  auto target = command_target(cli, record.udid);
  if (!target) return std::move(target).error();
  // Held in an optional so that it can be destroyed at a chosen moment, before the function ends.
  std::optional<ProgressLine> progress(std::in_place,
                                       "Recording " + device_label(record.udid ? record.udid : cli.device, target->udid));
  auto bytes = cli::http_request(
      target->service_url, "POST",
      fmt::format("/api/simulators/{}/screen-recording", cli::url_path_component(target->udid)),
      Json{{"seconds", record.seconds}}, cli::client_options_for(target->service_url));
  // The progress line is ended before either outcome is handled, so that it is gone by the time an
  // error is returned or the result is written.
  progress.reset();
  if (!bytes) return std::move(bytes).error();
  return deliver_media(*bytes, record.stdout, record.output,
                       fmt::format("Simulator Recording - {} - {}.mp4", target->udid, unix_seconds()),
                       Json{{"action", "record"}, {"ok", true}, {"seconds", record.seconds}, {"udid", target->udid}});
}

// An empty optional means that the command belongs to another handler, which is different from a
// Status reporting failure; the caller can then try elsewhere.
std::optional<error::Status> run_list_or_media_command(const Cli& cli) {
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        // The branches must be `if constexpr`: the visitor is instantiated for each command type,
        // and a handler accepts only its own, so an ordinary `if` would not compile. A command
        // type without an arm here still compiles and yields the empty optional.
        if constexpr (std::is_same_v<C, commands::List>) return run_list_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Processes>) return run_processes_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Stats>) return run_stats_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Pasteboard>) return run_pasteboard_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Camera>) return run_camera_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Logs>) return run_logs_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Sample>) return run_sample_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Screenshot>) return run_screenshot_command(cli, command);
        else if constexpr (std::is_same_v<C, commands::Record>) return run_record_command(cli, command);
        else return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora

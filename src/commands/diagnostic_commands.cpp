/*
 * Asks the service over HTTP for a device's logs, processes, performance, samples, screen image
 * and video, and prints or saves the replies. Each command handler first resolves its target, a
 * service address plus device id, and returns that error before sending a request. JSON replies go
 * to standard output, while image and video bytes pass through one shared step that picks between
 * standard output and a file. The performance request serves the one-shot report, the repeating
 * summary line and the choice of a process to sample. Failures travel back as error values, and
 * the last function maps the parsed command to its handler.
 */
#include "commands/diagnostic_commands.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_target.hpp"
#include "commands/progress_line.hpp"
#include "service_client/http_client.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// Writes a screenshot's or recording's bytes to standard output or the file, then reports it.
error::Status deliver_media(const std::string& bytes, bool to_stdout, const std::optional<std::filesystem::path>& output,
                            std::string_view default_name, Json result) {
  // With standard output chosen, the bytes are the only output: the JSON result is not printed,
  // since it would end up inside the image or video data.
  if (to_stdout) {
    // The flush is part of the check because stdio buffers: a full disk or closed pipe may show
    // only when the buffer is written out.
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() || std::fflush(stdout) != 0)
      return error::system_error(errno, "write standard output");
    return {};
  }
  // The default name has no directory part, so without an output path the file lands in the
  // current directory.
  const std::filesystem::path path = output ? *output : std::filesystem::path(std::string(default_name));
  if (path.has_parent_path()) {
    // Directories that already exist are not an error here, so repeated saves to the same place
    // work. A bare file name has no parent and skips this step.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return error::system_error(ec.value(), fmt::format("create directory {}", path.parent_path().string()));
  }
  // Binary mode keeps the bytes unchanged and truncation replaces an existing file, so no tail of
  // a longer old file remains.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return error::system_error(errno, fmt::format("write {}", path.string()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the check forces out buffered bytes, so a late write failure sets the stream
  // state tested next. Left to the destructor, that failure would go unseen and success would be
  // reported.
  out.close();
  if (!out) return error::system_error(errno, fmt::format("write {}", path.string()));
  // A path that is not UTF-8 is reported with its ill-formed bytes replaced.
  result["output"] = text::utf8_lossy(path.string());
  service_client::println_json(result);
  return {};
}

// Whole seconds since the Unix epoch, used in the default file names. A clock set before 1970
// gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Shown in the summary line in place of a figure the sample lacks or holds in an unusable type.
constexpr std::string_view kNone = "--";

// Tests the unsigned form first because the JSON library also counts it as an integer: 2^63 read
// as signed would look negative and be refused. Floating-point numbers fail, even 3.0.
bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// An integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
  // Unsigned values need their own range check before the cast: 9223372036854775807 passes,
  // 9223372036854775808 gives none.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// Looks up a key without throwing: null when the value is not an object or lacks the key. The
// pointer leads into the given object, so it must not outlive it. A key that holds JSON null still
// gives a non-null pointer, which is why callers check the type as well.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Prefers the footprint and takes the resident size only when the footprint key is absent. A
// footprint that is present but null or negative prints "--" without trying the resident size.
std::string memory_text(const nlohmann::json& current) {
  const nlohmann::json* value = member(current, "memoryFootprintBytes");
  if (value == nullptr) value = member(current, "memoryResidentBytes");
  if (value == nullptr || !is_non_negative_integer(*value)) return std::string(kNone);
  return format_bytes(value->get<std::uint64_t>());
}

// Formats a bytes-per-second figure, dropping the fraction first: 1536.9 becomes 1536 and prints
// "1.5 KB/s". A missing or non-numeric value prints "--", a negative one "0 B/s".
std::string rate_text(const nlohmann::json& current, std::string_view key) {
  const nlohmann::json* value = member(current, key);
  if (value == nullptr || !value->is_number()) return std::string(kNone);
  const double rate = value->get<double>();
  std::uint64_t whole = 0;
  // The constant is 2^64, the first double too large for the unsigned type. Converting such a
  // value, or a negative one, is undefined in C++, so the cast runs only between the two bounds;
  // NaN fails both tests and stays 0.
  if (rate >= 18446744073709551616.0)
    whole = std::numeric_limits<std::uint64_t>::max();
  else if (rate > 0)
    whole = static_cast<std::uint64_t>(rate);
  return format_bytes(whole) + "/s";
}

// Finds the name by matching the pid in the answer's process list. The first match decides, so a
// matching entry without a string name gives "unknown" even if a later one has a name.
std::string process_text(const nlohmann::json& answer, std::int64_t pid) {
  const nlohmann::json* processes = member(answer, "processes");
  if (processes == nullptr || !processes->is_array()) return "unknown";
  for (const auto& process : *processes) {
    const nlohmann::json* id = member(process, "pid");
    // An id that is not a 64-bit integer yields none, which compares unequal to every pid, so such
    // entries are skipped even when the wanted pid is 0.
    if (id == nullptr || as_int64(*id) != pid) continue;
    const nlohmann::json* name = member(process, "process");
    return name != nullptr && name->is_string() ? name->get<std::string>() : "unknown";
  }
  return "unknown";
}

// Uses UTC, so the stamps do not depend on the machine's time zone or daylight saving. Fields are
// padded to two digits, as in "09:05:03".
std::string utc_time_of_day() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

error::Result<Json> service_post_sample(std::string_view base_url, std::string_view udid, std::int32_t pid,
                                        std::uint64_t seconds) {
  // Out-of-range requests are adjusted, not refused: 0 becomes 1 and 90 becomes 30.
  const std::uint64_t held = std::clamp<std::uint64_t>(seconds, 1, 30);
  return service_client::http_request_json(
      base_url, "POST",
      fmt::format("/api/simulators/{}/processes/{}/sample?seconds={}", service_client::url_path_component(udid), pid, held),
      std::nullopt, service_client::client_options_for(base_url));
}

// Used for the seconds in the log query, where 30.0 must appear as "30" and an exponent is
// unwanted.
std::string plain_decimal(double value) {
  // The shortest digits that read back as the value, in fixed notation.
  char buffer[400];
  // Fixed notation can need over 300 characters for the largest and smallest doubles, which the
  // buffer has room for. No terminator is written, so the string is built from the returned end
  // pointer.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

// Prints only the entries of the reply, wrapped in a new object; other members are dropped.
error::Status run_logs_command(const cli::Cli& cli, const cli::commands::Logs& logs) {
  auto target = command_target(cli, logs.udid);
  if (!target) return std::move(target).error();
  auto reply = service_client::http_request_json(
      target->service_url, "GET",
      fmt::format("/api/simulators/{}/logs?seconds={}&limit={}", service_client::url_path_component(target->udid),
                  plain_decimal(logs.seconds), logs.limit),
      std::nullopt, service_client::client_options_for(target->service_url));
  if (!reply) return std::move(reply).error();
  const auto entries = reply->is_object() ? reply->find("entries") : reply->end();
  // A reply that is not an object, or has no entries, prints an empty list, so readers of the
  // output find the key in either case.
  service_client::println_json(Json{{"entries", reply->is_object() && entries != reply->end() ? *entries : Json::array()}});
  return {};
}

// Samples the given process or, without a pid, the one the performance answer names as selected. A
// text report is printed as plain text; without one, the whole JSON reply is printed.
error::Status run_sample_command(const cli::Cli& cli, const cli::commands::Sample& sample) {
  auto target = command_target(cli, sample.udid);
  if (!target) return std::move(target).error();
  std::int32_t pid = 0;
  if (sample.pid) {
    pid = *sample.pid;
  } else {
    // No pid is sent, so the service's own selection comes back in selectedPid.
    auto snapshot = service_performance_json(target->service_url, target->udid, std::nullopt);
    if (!snapshot) return std::move(snapshot).error();
    // A missing, null, fractional or text selectedPid counts as no foreground app. Unsigned values
    // above the signed 64-bit maximum are excluded before the signed read below.
    const auto selected = snapshot->is_object() ? snapshot->find("selectedPid") : snapshot->end();
    const bool usable = snapshot->is_object() && selected != snapshot->end() &&
                        (selected->is_number_integer() && !(selected->is_number_unsigned() &&
                                                             selected->get<std::uint64_t>() > INT64_MAX));
    if (!usable) return error::Error("No foreground simulator app process is available.");
    pid = static_cast<std::int32_t>(selected->get<std::int64_t>());
  }
  auto reply = service_post_sample(target->service_url, target->udid, pid, sample.seconds);
  if (!reply) return std::move(reply).error();
  // Points into the reply, which must therefore stay alive until the text is copied out below.
  const Json* report = nullptr;
  if (auto it = reply->is_object() ? reply->find("sample") : reply->end(); reply->is_object() && it != reply->end() &&
                                                                           it->is_object())
    if (auto r = it->find("report"); r != it->end() && r->is_string()) report = &*r;
  if (report == nullptr) {
    service_client::println_json(*reply);
    return {};
  }
  std::string text = report->get<std::string>();
  // Adds a newline only when the report lacks one, so the shell prompt starts on a fresh line and
  // no blank line is added.
  if (text.empty() || text.back() != '\n') text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

// Fetches raw PNG bytes, so it uses the plain request and not the JSON one. The bezel query is
// added only when asked for.
error::Status run_screenshot_command(const cli::Cli& cli, const cli::commands::Screenshot& screenshot) {
  auto target = command_target(cli, screenshot.udid);
  if (!target) return std::move(target).error();
  auto bytes = service_client::http_request(
      target->service_url, "GET",
      fmt::format("/api/simulators/{}/screenshot.png{}", service_client::url_path_component(target->udid),
                  screenshot.with_bezel ? "?bezel=true" : ""),
      std::nullopt, service_client::client_options_for(target->service_url));
  if (!bytes) return std::move(bytes).error();
  // The default name is built after the reply arrives, so its timestamp marks the end of the
  // request.
  return deliver_media(*bytes, screenshot.stdout, screenshot.output,
                       fmt::format("Simulator Screenshot - {} - {}.png", target->udid, unix_seconds()),
                       Json{{"action", "screenshot"}, {"ok", true}, {"udid", target->udid}});
}

error::Status run_record_command(const cli::Cli& cli, const cli::commands::Record& record) {
  auto target = command_target(cli, record.udid);
  if (!target) return std::move(target).error();
  // Kept in an optional so it can be ended at a chosen point. The label prefers the device as the
  // user typed it, while the request uses the resolved id.
  std::optional<ProgressLine> progress(std::in_place,
                                       "Recording " + device_label(record.udid ? record.udid : cli.device, target->udid));
  auto bytes = service_client::http_request(
      target->service_url, "POST",
      fmt::format("/api/simulators/{}/screen-recording", service_client::url_path_component(target->udid)),
      Json{{"seconds", record.seconds}}, service_client::client_options_for(target->service_url));
  // Ended before the error return and before any bytes or JSON are written; left to the end of the
  // scope, it would still be alive during the output.
  progress.reset();
  if (!bytes) return std::move(bytes).error();
  return deliver_media(*bytes, record.stdout, record.output,
                       fmt::format("Simulator Recording - {} - {}.mp4", target->udid, unix_seconds()),
                       Json{{"action", "record"}, {"ok", true}, {"seconds", record.seconds}, {"udid", target->udid}});
}

// Divides by 1024 per unit: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB".
std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so 2^50 bytes print as "1024.0 TB" and the index
  // stays inside the table.
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Without a pid the parameter is left out entirely, leaving the choice of process to the service.
error::Result<nlohmann::json> service_performance_json(std::string_view base_url, std::string_view udid,
                                                       std::optional<std::int32_t> pid) {
  std::string path = fmt::format("/api/simulators/{}/performance?windowMs=120000", service_client::url_path_component(udid));
  if (pid) path += fmt::format("&pid={}", *pid);
  return service_client::http_request_json(base_url, "GET", path, std::nullopt, service_client::client_options_for(base_url));
}

// Only a missing current object is an error. Other gaps get a placeholder, so an empty one still
// yields a line with pid=0, "--" for the figures and hang=unknown.
error::Result<std::string> stats_summary_line(const nlohmann::json& answer, std::string_view time_of_day) {
  const nlohmann::json* current = member(answer, "current");
  if (current == nullptr || !current->is_object())
    return error::Error("No current performance sample is available.");
  const nlohmann::json* pid_value = member(*current, "pid");
  const std::int64_t pid = pid_value != nullptr ? as_int64(*pid_value).value_or(0) : 0;
  const nlohmann::json* cpu = member(*current, "cpuPercent");
  const nlohmann::json* connections = member(*current, "networkConnectionCount");
  const nlohmann::json* hang = member(*current, "hang");
  const nlohmann::json* state = hang != nullptr ? member(*hang, "state") : nullptr;
  return fmt::format(
      "{} pid={} process={} cpu={} memory={} diskWrite={} netIn={} netOut={} connections={} hang={}", time_of_day,
      pid, process_text(answer, pid),
      cpu != nullptr && cpu->is_number() ? fmt::format("{:.1f}%", cpu->get<double>()) : std::string(kNone),
      memory_text(*current), rate_text(*current, "diskWriteBytesPerSecond"),
      rate_text(*current, "networkReceivedBytesPerSecond"), rate_text(*current, "networkSentBytesPerSecond"),
      connections != nullptr && is_non_negative_integer(*connections)
          ? std::to_string(connections->get<std::uint64_t>())
          : std::string(kNone),
      state != nullptr && state->is_string() ? state->get<std::string>() : "unknown");
}

// Has no successful end: it returns only when a request fails, an answer has no current sample, or
// standard output cannot be written.
error::Status run_stats_watch(std::string_view base_url, std::string_view udid, std::optional<std::int32_t> pid,
                              double interval_seconds) {
  // The parser refuses a non-finite interval; one that slips through waits the shortest time.
  const double seconds = std::isnan(interval_seconds) ? 0.25 : std::clamp(interval_seconds, 0.25, 60.0);
  // The pause is 250 to 60000 ms; 0.1 s becomes 250 ms. NaN is handled apart because clamping
  // would pass it through, and it has no integer millisecond value.
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  for (;;) {
    auto answer = service_performance_json(base_url, udid, pid);
    if (!answer) return std::move(answer).error();
    auto line = stats_summary_line(*answer, utc_time_of_day());
    if (!line) return std::move(line).error();
    *line += '\n';
    // Flushing each line lets a pipe or file reader see it at once instead of when the buffer
    // fills.
    if (std::fputs(line->c_str(), stdout) < 0 || std::fflush(stdout) != 0)
      return error::system_error(errno, "write standard output");
    // The wait starts after the line is out, so lines are spaced by the interval plus the time the
    // request took.
    std::this_thread::sleep_for(pause);
  }
}

// Prints the service's answer unchanged.
error::Status run_processes_command(const cli::Cli& cli, const cli::commands::Processes& processes) {
  auto target = command_target(cli, processes.udid);
  if (!target) return std::move(target).error();
  auto answer = service_client::http_request_json(
      target->service_url, "GET", fmt::format("/api/simulators/{}/processes", service_client::url_path_component(target->udid)),
      std::nullopt, service_client::client_options_for(target->service_url));
  if (!answer) return std::move(answer).error();
  service_client::println_json(*answer);
  return {};
}

error::Status run_stats_command(const cli::Cli& cli, const cli::commands::Stats& stats) {
  auto target = command_target(cli, stats.udid);
  if (!target) return std::move(target).error();
  // Watching takes over from here and comes back only with a failure, so the full JSON report
  // below belongs to the one-shot form.
  if (stats.watch) return run_stats_watch(target->service_url, target->udid, stats.pid, stats.interval);
  auto answer = service_performance_json(target->service_url, target->udid, stats.pid);
  if (!answer) return std::move(answer).error();
  service_client::println_json(*answer);
  return {};
}

// An empty result means the command belongs to another group, which differs from a present status
// that reports success.
std::optional<error::Status> run_diagnostic_command(const cli::Cli& cli) {
  // The choice is made at compile time for each command type; with ordinary ifs, the calls for the
  // other types would not compile.
  return std::visit(
      [&](const auto& command) -> std::optional<error::Status> {
        using C = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<C, cli::commands::Logs>) return run_logs_command(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Processes>) return run_processes_command(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Stats>) return run_stats_command(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Sample>) return run_sample_command(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Screenshot>) return run_screenshot_command(cli, command);
        else if constexpr (std::is_same_v<C, cli::commands::Record>) return run_record_command(cli, command);
        else return std::nullopt;
      },
      cli.command);
}

}  // namespace kelmora::commands

/*
 * Fetches a service's simulator inventory, a device's process list and its performance report over
 * HTTP, and writes them to standard output. Each command first resolves where to send the request,
 * then passes the JSON answer to a printer; with the watch option the performance request repeats
 * in a loop until something fails. The helpers that read the answer take nothing about its shape
 * for granted: a member that is missing or of the wrong type turns into a placeholder in the
 * summary line. Failures travel back to the caller as a Status instead of being printed here.
 */
#include "main/list_commands.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "cli_output/accessibility_text.hpp"
#include "json/text.hpp"
#include "main/command_target.hpp"
#include "main/service_url.hpp"
#include "service_client/http_client.hpp"

namespace kelmora {
namespace {

// Shown where a reading is absent or has the wrong type, which keeps it distinct from a real zero
// such as "0 B".
constexpr std::string_view kNone = "--";

// Both tests are needed because nlohmann::json stores a number as signed or unsigned depending on
// where it came from, so a signed value may still be zero or more. A floating-point 3.0 is
// refused.
bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// An integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const nlohmann::json& value) {
  // The unsigned case must come first: is_number_integer() is also true for unsigned values, and
  // reading 2^63 straight as a signed integer would turn it negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The pointer leads into `object`, so it is usable only while that object lives unchanged. A key
// that holds JSON null still gives a non-null pointer, which is why callers check the type as
// well.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string memory_text(const nlohmann::json& current) {
  const nlohmann::json* value = member(current, "memoryFootprintBytes");
  // The resident size is consulted only when the footprint key is absent. A footprint that is
  // present but null or negative gives "--" and does not fall back.
  if (value == nullptr) value = member(current, "memoryResidentBytes");
  if (value == nullptr || !is_non_negative_integer(*value)) return std::string(kNone);
  return format_bytes(value->get<std::uint64_t>());
}

std::string rate_text(const nlohmann::json& current, std::string_view key) {
  const nlohmann::json* value = member(current, key);
  if (value == nullptr || !value->is_number()) return std::string(kNone);
  const double rate = value->get<double>();
  std::uint64_t whole = 0;
  // The bound is 2^64. Converting a double that large to uint64_t is undefined, so the rate is
  // capped first. Negative rates and NaN fail both comparisons and stay 0, while 1536.7 is cut to
  // 1536 and prints as "1.5 KB/s".
  if (rate >= 18446744073709551616.0)
    whole = std::numeric_limits<std::uint64_t>::max();
  else if (rate > 0)
    whole = static_cast<std::uint64_t>(rate);
  return format_bytes(whole) + "/s";
}

std::string process_text(const nlohmann::json& answer, std::int64_t pid) {
  const nlohmann::json* processes = member(answer, "processes");
  if (processes == nullptr || !processes->is_array()) return "unknown";
  for (const auto& process : *processes) {
    const nlohmann::json* id = member(process, "pid");
    // An id that does not fit gives an empty optional, which compares unequal to any pid, so the
    // record is passed over. The first match decides the result, even if its name is unusable.
    if (id == nullptr || as_int64(*id) != pid) continue;
    const nlohmann::json* name = member(process, "process");
    return name != nullptr && name->is_string() ? name->get<std::string>() : "unknown";
  }
  return "unknown";
}

std::string utc_time_of_day() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  return fmt::format("{:02}:{:02}:{:02}", parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The bound on `unit` stops the division at TB, so larger sizes keep growing in that unit: 2^50
  // bytes print as "1024.0 TB". For 1572864 bytes the first division gives 1536, the loop divides
  // once more, and the result is "1.5 MB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

nlohmann::json compact_simulator_list_entry(const nlohmann::json& simulator) {
  nlohmann::json entry = nlohmann::json::object();
  if (!simulator.is_object()) return entry;
  // Only the keys named here and the two display fields below reach the compact entry; a new
  // service field has to be added to appear.
  for (std::string_view key :
       {"udid", "name", "state", "isBooted", "isAvailable", "platform", "deviceTypeName", "runtimeName"})
    cli::copy_json_field_as(simulator, entry, key, key);
  if (const nlohmann::json* display = member(simulator, "privateDisplay")) {
    cli::copy_json_field_as(*display, entry, "displayStatus", "displayStatus");
    cli::copy_json_field_as(*display, entry, "displayReady", "displayReady");
  }
  return entry;
}

error::Status print_list_simulators(const nlohmann::json& simulators, ListFormat format) {
  if (format == ListFormat::Json) {
    cli::println_json(nlohmann::json{{"simulators", simulators}});
    return {};
  }
  nlohmann::json entries = nlohmann::json::array();
  // Anything but an array leaves `entries` empty, so the output is still a well-formed object with
  // an empty list.
  if (simulators.is_array())
    for (const auto& simulator : simulators) entries.push_back(compact_simulator_list_entry(simulator));
  std::string line;
  // The line is built completely before the first write, so a serialization failure returns an
  // error without leaving half a line on standard output.
  try {
    line = json::dump(nlohmann::json{{"simulators", std::move(entries)}});
  } catch (const nlohmann::json::exception& e) {
    return error::Error(fmt::format("serialize simulator list: {}", e.what()));
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
  return {};
}

// Shared by `stats`, its watch loop and the `sample` command, which reads the selected process
// from the same answer; a change to the query affects all three.
error::Result<nlohmann::json> service_performance_json(std::string_view base_url, std::string_view udid,
                                                       std::optional<std::int32_t> pid) {
  std::string path = fmt::format("/api/simulators/{}/performance?windowMs=120000", cli::url_path_component(udid));
  if (pid) path += fmt::format("&pid={}", *pid);
  return cli::http_request_json(base_url, "GET", path, std::nullopt, cli::client_options_for(base_url));
}

error::Result<std::string> stats_summary_line(const nlohmann::json& answer, std::string_view time_of_day) {
  const nlohmann::json* current = member(answer, "current");
  if (current == nullptr || !current->is_object())
    return error::Error("No current performance sample is available.");
  const nlohmann::json* pid_value = member(*current, "pid");
  // A missing or unusable pid becomes 0 and the line is still printed, so only the absence of
  // `current` makes this function fail.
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

error::Status run_stats_watch(std::string_view base_url, std::string_view udid, std::optional<std::int32_t> pid,
                              double interval_seconds) {
  // The parser refuses a non-finite interval; one that slips through waits the shortest time.
  const double seconds = std::isnan(interval_seconds) ? 0.25 : std::clamp(interval_seconds, 0.25, 60.0);
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
  // The loop has no successful exit. The pause follows each line, so the first one appears without
  // delay and the time between lines is the interval plus the time the request takes.
  for (;;) {
    auto answer = service_performance_json(base_url, udid, pid);
    if (!answer) return std::move(answer).error();
    auto line = stats_summary_line(*answer, utc_time_of_day());
    if (!line) return std::move(line).error();
    *line += '\n';
    // Output to a pipe or file is block-buffered, so without the flush lines would arrive late and
    // in bulk. The flush also brings out a write error, such as a reader that has gone away, which
    // ends the watch.
    if (std::fputs(line->c_str(), stdout) < 0 || std::fflush(stdout) != 0)
      return error::system_error(errno, "write standard output");
    std::this_thread::sleep_for(pause);
  }
}

error::Status run_list_command(const Cli& cli, const commands::List& list) {
  // The inventory concerns no single device, so only the service address is resolved here, not a
  // target.
  auto url = command_service_url(cli.server_url);
  if (!url) return std::move(url).error();
  auto answer = cli::http_request_json(*url, "GET", "/api/simulators", std::nullopt, cli::client_options_for(*url));
  if (!answer) return std::move(answer).error();
  // `simulators` points into `answer`, which must stay alive until printing is done. An answer
  // without that member prints as an empty list.
  const nlohmann::json* simulators = member(*answer, "simulators");
  return print_list_simulators(simulators != nullptr ? *simulators : nlohmann::json::array(), list.format);
}

error::Status run_processes_command(const Cli& cli, const commands::Processes& processes) {
  auto target = command_target(cli, processes.udid);
  if (!target) return std::move(target).error();
  auto answer = cli::http_request_json(
      target->service_url, "GET", fmt::format("/api/simulators/{}/processes", cli::url_path_component(target->udid)),
      std::nullopt, cli::client_options_for(target->service_url));
  if (!answer) return std::move(answer).error();
  cli::println_json(*answer);
  return {};
}

error::Status run_stats_command(const Cli& cli, const commands::Stats& stats) {
  auto target = command_target(cli, stats.udid);
  if (!target) return std::move(target).error();
  if (stats.watch) return run_stats_watch(target->service_url, target->udid, stats.pid, stats.interval);
  auto answer = service_performance_json(target->service_url, target->udid, stats.pid);
  if (!answer) return std::move(answer).error();
  cli::println_json(*answer);
  return {};
}

}  // namespace kelmora

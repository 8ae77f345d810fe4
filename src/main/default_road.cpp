#include "main/default_road.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/command_table.hpp"
#include "cli/command_tree.hpp"
#include "lifecycle/common.hpp"
#include "lifecycle/launch_options.hpp"
#include "lifecycle/process_control.hpp"
#include "platform/host_paths.hpp"
#include "process/run.hpp"
#include "remote_access/addresses.hpp"
#include "remote_access/links.hpp"
#include "remote_access/pairing_qr.hpp"
#include "service/metadata.hpp"
#include "service/state_paths.hpp"
#include "service_client/device_selection.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"
#include "text/suggestion.hpp"

namespace kelmora::main {
namespace {

using namespace std::chrono_literals;

// A record that cannot be read or parsed counts as none.
std::optional<service::ServiceMetadata> recorded_service() {
  auto record = service::read_service_metadata();
  if (!record.ok()) return std::nullopt;
  return std::move(*record);
}

// The LaunchAgent road: a healthy detached service gives way to the job.
error::Result<lifecycle::SingletonServiceStatus> start_launch_agent(const lifecycle::ServiceLaunchOptions& options) {
  // Asked more than once, as the singleton rule asks: a service busy for a moment is still the one
  // to use, not one to replace because its options differ.
  if (auto record = recorded_service(); record && lifecycle::service_answers_health_in_tries(record->http_url)) {
    (void)lifecycle::terminate_recorded_service(*record, service::service_metadata_path());
    std::error_code ignored;
    std::filesystem::remove(service::kelmora_user_state_dir() / "service.json", ignored);
  }
  auto job = service::pair(lifecycle::service_options_from(options));
  if (!job.ok()) return std::move(job).error();
  auto metadata = lifecycle::metadata_from_launch_agent(std::move(*job));
  if (!metadata.ok()) return std::move(metadata).error();
  if (auto waited = lifecycle::wait_for_service(*metadata); !waited.ok()) return std::move(waited).error();
  return lifecycle::SingletonServiceStatus{std::move(*metadata), true};
}

// Without an explicit port: an active job, else the healthy recorded service of this
// executable whatever the options, else a detached start.
error::Result<lifecycle::SingletonServiceStatus> find_or_start(const lifecycle::ServiceLaunchOptions& options) {
  auto active = service::active();
  if (!active.ok()) return std::move(active).error();
  if (*active) {
    auto metadata = lifecycle::metadata_from_launch_agent(std::move(**active));
    if (!metadata.ok()) return std::move(metadata).error();
    return lifecycle::SingletonServiceStatus{std::move(*metadata), false};
  }
  // Asked more than once, as the singleton rule asks: a service busy for a moment is still the one
  // to use, not one to replace because its options differ.
  auto record = recorded_service();
  if (record && lifecycle::service_answers_health_in_tries(record->http_url)) {
    auto same = lifecycle::service_binary_matches_current(record->binary_path);
    if (!same.ok()) return std::move(same).error();
    if (*same) return lifecycle::SingletonServiceStatus{std::move(*record), false};
  } else if (record) {
    // The recorded service has gone: its successor runs as it ran where no option says otherwise.
    return lifecycle::ensure_singleton_service_with_status(
        lifecycle::with_recorded_options(*record, options, default_launch_options(cli::DefaultServiceLaunchOptions{})));
  }
  return lifecycle::ensure_singleton_service_with_status(options);
}

// Runs the `open` tool on the client URL and waits for it; its exit status is not examined.
error::Status open_client(const std::string& url) {
  auto program = platform::host_tool("open");
  if (!program) return error::Error(error::system_error(ENOENT, "start open")).context("open KelMora UI");
  auto ran = process::run(*program, {url});
  if (!ran.ok()) return std::move(ran).error().context("open KelMora UI");
  return {};
}

}  // namespace

lifecycle::ServiceLaunchOptions default_launch_options(const cli::DefaultServiceLaunchOptions& options) {
  lifecycle::ServiceLaunchOptions launch = lifecycle::service_launch_options(options, options.port);
  launch.realtime_stream = false;
  launch.auto_port = true;
  return launch;
}

namespace {

constexpr std::string_view kNoClient = "No browser client is installed (the service serves no client folder); its API is at:\n\n";

}  // namespace

bool serves_client(const std::string& base) {
  auto options = service_client::client_options_for(base);
  options.write_timeout = options.read_timeout = std::chrono::seconds(5);
  auto reply = service_client::http_exchange_reply(base, "GET", "/", std::nullopt, options);
  return reply.ok() && reply->status == 200;
}

std::string default_road_text(const service::ServiceMetadata& metadata, bool started,
                              const std::optional<std::string>& simulator, bool client) {
  std::string text = started ? "KelMora service is running\n\n" : "KelMora service is already running\n\n";
  if (!client) text += kNoClient;
  text += remote_access::address_lines(remote_access::service_addresses(metadata, client ? simulator : std::nullopt));
  if (metadata.pairing_code)
    text += remote_access::address_line("Pair:", remote_access::format_pairing_code(*metadata.pairing_code));
  return text;
}

namespace {

// The service named by `--server-url` or KELMORA_SERVER_URL: it must answer, and none is started
// in its place.
error::Result<std::string> named_service(std::string url) {
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  auto health = service_client::http_request_json(url, "GET", "/api/health", std::nullopt, service_client::client_options_for(url));
  if (!health)
    return std::move(health).error().context(fmt::format(
        "KelMora service at {} does not answer (named by --server-url or KELMORA_SERVER_URL; no service is started "
        "in its place)",
        url));
  return url;
}

// The refusal of a lone word that names neither a command nor a device of the inventory.
std::string unknown_word_message(std::string_view word) {
  std::string message = fmt::format("`{}` is neither a command nor a device that `kelmora list` shows", word);
  const auto commands = cli::suggestible_command_words();
  if (auto closest = text::closest_word(word, commands)) message += fmt::format("; did you mean `{}`?", *closest);
  return message;
}

int report(const error::Error& failure) {
  std::fputs(failure.report().c_str(), stderr);
  return 1;
}

}  // namespace

int run_default_road(const cli::DefaultServiceLaunchOptions& options, const std::optional<std::string>& explicit_url) {
  if (explicit_url && (options.autostart || options.port_given)) {
    const auto refused = cli::refuse_at_root(
        "--port and --autostart start a service, and --server-url or KELMORA_SERVER_URL names one; give one of them");
    std::fputs(refused.err.c_str(), stderr);
    return refused.status;
  }
  std::string base;
  std::optional<lifecycle::SingletonServiceStatus> found;
  if (explicit_url) {
    auto named = named_service(*explicit_url);
    if (!named) return report(named.error());
    base = std::move(*named);
  } else {
    const auto launch = default_launch_options(options);
    auto started = options.autostart     ? start_launch_agent(launch)
                   : options.port_given ? lifecycle::ensure_singleton_service_with_status(launch)
                                        : find_or_start(launch);
    if (!started) return report(started.error());
    base = started->metadata.http_url;
    found = std::move(*started);
  }
  if (options.simulator && !text::trim(*options.simulator).empty()) {
    auto list = service_client::list_orvane_simulators(base);
    if (!list) return report(list.error());
    if (!service_client::match_orvane_simulator(*list, *options.simulator)) {
      const auto refused = cli::refuse_at_root(unknown_word_message(text::trim(*options.simulator)));
      std::fputs(refused.err.c_str(), stderr);
      return refused.status;
    }
  }
  // Only an address that answers is printed or opened.
  const bool client = serves_client(base);
  if (options.open) {
    if (!client)
      return report(error::Error("No browser client is installed: the service at " + base + " serves no page")
                        .context("open KelMora UI"));
    auto opened = open_client(remote_access::ui_url_from_base(base, options.simulator));
    if (!opened.ok()) return report(opened.error());
  }
  // A named service may be another machine's: its own address is the one line known.
  const auto text =
      found ? default_road_text(found->metadata, found->started, options.simulator, client)
            : "KelMora service is already running\n\n" + std::string(client ? "" : kNoClient) +
                  remote_access::address_line(
                      "URL:", client ? remote_access::ui_url_from_base(base, options.simulator) : base);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace kelmora::main

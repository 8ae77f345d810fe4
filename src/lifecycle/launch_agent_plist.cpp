/*
 * Turns service options into the text of a launchd property list, and reads an installed list back
 * so that callers can tell whether it still fits the options they want. On the way out, the
 * argument list and the environment are built separately and then escaped into one string; on the
 * way in, the parsed job is searched for the same option spellings. An option renamed on the
 * writing side must therefore be renamed for the readers too. The port has to be chosen before the
 * text is built, since options.port is written as it stands.
 */
#include "lifecycle/launch_agent_plist.hpp"

#include "env/settings.hpp"
#include "lifecycle/common.hpp"
#include "text/utf8.hpp"
#include "transport/port_probe.hpp"

namespace kelmora::lifecycle {
namespace fs = std::filesystem;
using service::argument_value;
using service::home_joined;
using service::installed_job_from_plist;
using service::kAccessTokenSetting;
using service::kPairingCodeSetting;
using service::kServiceLabel;
using service::parse_port_text;
using service::plist_path_for_label;

// A single pass over the input means an ampersand produced by one replacement is never escaped
// again: a&b gives a&amp;b. The five special characters are ASCII, so the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// An option and its value are separate items, because launchd hands ProgramArguments to the
// process without a shell. A path with spaces therefore needs no quoting.
std::vector<std::string> launch_agent_arguments(const fs::path& executable, const fs::path& client_root,
                                                const ServiceOptions& options) {
  std::vector<std::string> args{path_text(executable),
                                "service",
                                "run",
                                "--port",
                                std::to_string(options.port),
                                "--bind",
                                options.bind.to_string(),
                                "--client-root",
                                path_text(client_root),
                                "--video-codec",
                                std::string(name(options.video_codec)),
                                "--android-gpu",
                                std::string(name(options.android_gpu)),
                                "--server-kind",
                                "launch-agent"};
  // A bare flag: its presence is the whole value, which is what flag_matches tests later.
  if (options.low_latency) args.emplace_back("--low-latency");
  append_option(args, "--stream-quality", options.stream_quality);
  append_option(args, "--local-stream-fps", options.local_stream_fps);
  append_option(args, "--advertise-host", options.advertise_host);
  return args;
}

std::vector<std::pair<std::string, std::string>> launch_agent_environment(const ServiceOptions& options) {
  std::vector<std::pair<std::string, std::string>> out;
  // launchd does not start the job with the environment of the user's shell, so these tool
  // locations are copied at the time of writing.
  for (const char* setting : {"ANDROID_HOME", "ANDROID_SDK_ROOT", "JAVA_HOME", "DEVELOPER_DIR"}) {
    auto value = env::get_utf8(setting);
    // Trimming only decides whether the value is blank; the stored text keeps its surrounding
    // spaces.
    if (value && !text::trim_unicode(*value).empty()) out.emplace_back(setting, *value);
  }
  if (options.access_token) out.emplace_back(kAccessTokenSetting, *options.access_token);
  if (options.pairing_code) out.emplace_back(kPairingCodeSetting, *options.pairing_code);
  return out;
}

std::string plist_contents(const fs::path& executable, const fs::path& client_root, const fs::path& stdout_log,
                           const fs::path& stderr_log, const ServiceOptions& options) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>";
  out += kServiceLabel;
  out += "</string>\n  <key>ProgramArguments</key>\n  <array>\n";
  for (const auto& arg : launch_agent_arguments(executable, client_root, options))
    out += "    <string>" + xml_escape(arg) + "</string>\n";
  // RunAtLoad starts the job once it is loaded, and KeepAlive makes launchd start it again
  // whenever it exits. Ending the process alone does not stop the service; the job has to be
  // unloaded.
  out += "  </array>\n  <key>RunAtLoad</key>\n  <true/>\n  <key>KeepAlive</key>\n  <true/>\n";
  auto environment = launch_agent_environment(options);
  // With no settings and no credentials the key is left out altogether.
  if (!environment.empty()) {
    out += "  <key>EnvironmentVariables</key>\n  <dict>\n";
    for (const auto& [key, value] : environment)
      out += "    <key>" + xml_escape(key) + "</key>\n    <string>" + xml_escape(value) + "</string>\n";
    out += "  </dict>\n";
  }
  out += "  <key>StandardOutPath</key>\n  <string>" + xml_escape(path_text(stdout_log)) + "</string>\n";
  out += "  <key>StandardErrorPath</key>\n  <string>" + xml_escape(path_text(stderr_log)) + "</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

error::Result<fs::path> log_dir() { return home_joined("Library/Logs"); }

// Keeps three outcomes apart: an error from reading, an empty optional when there is no job, and
// the argument list, moved out of the local job.
error::Result<std::optional<std::vector<std::string>>> installed_arguments_from_plist(const fs::path& path) {
  auto job = installed_job_from_plist(path);
  if (!job.ok()) return std::move(job).error();
  if (!*job) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move((*job)->arguments));
}

error::Result<std::optional<std::vector<std::string>>> installed_arguments() {
  auto path = plist_path_for_label(kServiceLabel);
  if (!path.ok()) return std::move(path).error();
  return installed_arguments_from_plist(*path);
}

error::Result<std::optional<std::uint16_t>> installed_port() {
  auto args = installed_arguments();
  if (!args.ok()) return std::move(args).error();
  if (!*args) return std::optional<std::uint16_t>();
  auto value = argument_value(**args, "--port");
  if (!value) return std::optional<std::uint16_t>();
  return parse_port_text(*value);
}

fs::path installed_executable_path(const std::vector<std::string>& arguments) {
  return arguments.empty() ? fs::path("kelmora") : fs::path(arguments.front());
}

// An option missing on both sides counts as a match. An installed "60" matches only a wanted "60",
// and fails against "30" or none.
bool optional_argument_matches(const std::vector<std::string>& arguments, std::string_view option,
                               const std::optional<std::string>& wanted) {
  auto value = argument_value(arguments, option);
  return value ? wanted == value : !wanted;
}

bool flag_matches(const std::vector<std::string>& arguments, bool wanted) {
  bool present = false;
  for (const auto& arg : arguments) present = present || arg == "--low-latency";
  return present == wanted;
}

bool optional_environment_matches(const InstalledJob& job, std::string_view name,
                                  const std::optional<std::string>& wanted) {
  auto value = environment_value(job, name);
  return value ? wanted == value : !wanted;
}

// A low request is raised, not refused: 80 becomes 1024, while 4310 stays. A taken port is an
// error and no other port is tried, so a listener of the job being replaced also counts as taken.
error::Result<std::uint16_t> choose_service_port_for_bind(std::uint16_t requested, const net::IpAddress& bind) {
  std::uint16_t port = std::max<std::uint16_t>(requested, 1024);
  bool free = true;
  if (bind.is_unspecified()) free = transport::can_listen(net::IpAddress::loopback_v4(), port);
  if (free) free = transport::can_listen(bind, port);
  if (!free) return error::Error("KelMora LaunchAgent port " + std::to_string(port) + " is already in use");
  return port;
}

}  // namespace kelmora::lifecycle

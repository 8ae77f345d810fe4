// simctl spawn <device> launchctl print user/501[/<service>]: the launchd domain of the device's
// user, generated from the apps the device host reports running (its "apps" request). Each app
// is the service "UIKitApplication:<bundle id>[<4 hex digits of its pid>][rb-legacy]"; a few
// system services stand beside them. launchctl getenv <name>: the device's launchd environment,
// which holds the socket path of the device's remote-inspector daemon (RWI_LISTEN_SOCKET).
#include <cstdio>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "platform/coresim/device_host_client.hpp"
#include "platform/tools/xcrun/simctl.hpp"
#include "text/json.hpp"

namespace kelmora::platform::tools::simctl {
namespace {

// Serves as the heading of the printed domain and as the prefix of a service target, so the
// parsing in launchctl follows any change made here.
constexpr std::string_view kDomain = "user/501";
constexpr std::string_view kLaunchctlUsage = "Usage: launchctl print user/501[/<service>] | launchctl getenv <name>\n";

//! The device's launchd environment.
std::map<std::string, std::string> launchd_environment(const std::string& inspector_socket) {
  // An empty path leaves the name unset instead of giving it an empty value, and getenv then
  // prints nothing.
  std::map<std::string, std::string> environment;
  if (!inspector_socket.empty()) environment.emplace("RWI_LISTEN_SOCKET", inspector_socket);
  return environment;
}

// Label and pid are taken out for the domain listing; the whole app object is kept for the details
// that print_service shows.
struct Service {
  std::string label;
  long pid = 0;
  nlohmann::json app;
};

std::string service_label(const nlohmann::json& app) {
  char tag[8];
  // The mask keeps the low 16 bits, so there are exactly four digits and the buffer suffices: pid
  // 70000 is 0x11170 and gives "1170", pid 255 gives "00ff". A missing pid counts as 0.
  std::snprintf(tag, sizeof tag, "%04lx", static_cast<unsigned long>(app.value("pid", 0L)) & 0xffff);
  return "UIKitApplication:" + app.value("bundleId", "") + "[" + tag + "][rb-legacy]";
}

// The counts must agree with the lines written below: two apps and SpringBoard make 3 active, and
// the two waiting services bring the total to 5.
void print_domain(Context& context, long springboard, const std::vector<Service>& services) {
  // System services that are not apps: one running, two waiting (no pid, last exit 0).
  context.out << kDomain << " = {\n"
              << "\ttype = user\n\thandle = 501\n"
              << "\tactive count = " << services.size() + 1 << "\n"
              << "\tservice count = " << services.size() + 3 << "\n"
              << "\tcreator = launchd[1]\n\n"
              << "\tservices = {\n";
  // Aligns the pid to the right in eight columns: "70000" gets three spaces and "-" seven. The
  // size is tested first because the subtraction is unsigned and would wrap for a longer text.
  auto line = [&](const std::string& pid, const std::string& status, const std::string& label) {
    context.out << "\t\t" << std::string(pid.size() < 8 ? 8 - pid.size() : 0, ' ') << pid << "\t" << status << "\t"
                << label << "\n";
  };
  line(std::to_string(springboard), "-", "com.apple.SpringBoard");
  for (const auto& service : services) line(std::to_string(service.pid), "-", service.label);
  line("-", "0", "com.apple.mobile.installd");
  line("-", "0", "com.apple.xpc.launchd.oneshot.0x10000001.SimulatorTrampoline");
  context.out << "\t}\n}\n";
}

// The app in the foreground differs from the others in two values, its active count of 3 and its
// "ui focal" role.
void print_service(Context& context, long springboard, const Service& service) {
  const auto& app = service.app;
  const bool front = app.value("foreground", false);
  const std::string program = app.value("bundlePath", "") + "/" + app.value("executable", "");
  context.out << service.label << " = {\n"
              << "\tactive count = " << (front ? 3 : 1) << "\n"
              << "\tpath = (submitted by SpringBoard." << springboard << ")\n"
              << "\ttype = Application\n"
              << "\tstate = running\n\n"
              << "\tprogram = " << program << "\n"
              << "\targuments = {\n\t\t" << program << "\n\t}\n\n"
              << "\tbundle id = " << app.value("bundleId", "") << "\n"
              << "\tspawn role = " << (front ? "ui focal" : "ui") << "\n"
              << "\tpid = " << service.pid << "\n"
              << "\timmediate reason = ipc (mach)\n"
              << "\tforks = 0\n\texecs = 1\n"
              << "}\n";
}

}  // namespace

// getenv is answered from the socket path alone, so it works without reaching the device host;
// only print connects to it. The status is 64 for a malformed command, 1 when the host gives no
// usable answer and 113 for an unknown service.
int launchctl(Context& context, const std::string& host_socket, const std::string& inspector_socket,
              std::span<const std::string> args) {
  if (!args.empty() && args[0] == "getenv") {
    if (args.size() != 2) {
      context.err << kLaunchctlUsage;
      return 64;
    }
    // An unset name prints nothing, as launchd does.
    const auto environment = launchd_environment(inspector_socket);
    if (auto value = environment.find(args[1]); value != environment.end()) context.out << value->second << "\n";
    return 0;
  }
  if (args.empty() || args[0] != "print") {
    context.err << kLaunchctlUsage;
    return 64;
  }
  // The slash in the prefix keeps "user/5012" from passing as this domain, and it ensures that the
  // label cut out below starts after a slash.
  if (args.size() != 2 || (args[1] != kDomain && !args[1].starts_with(std::string(kDomain) + "/"))) {
    context.err << "Unrecognized target specifier.\nUsage: launchctl print user/501[/<service>]\n";
    return 64;
  }
  auto host = coresim::DeviceHostClient::connect(host_socket);
  // Carries either the host's reply or the connection error, so that the one check below covers
  // both failures.
  auto answer = host.ok() ? (*host)->accessibility(R"({"request":"apps"})")
                          : error::Result<std::string>(std::move(host).error());
  if (!answer.ok()) {
    context.err << "Could not read the domain: " << answer.error().to_string() << "\n";
    return 1;
  }
  const auto reply = kelmora::json::parse_nlohmann(*answer, false);
  if (!reply.is_object() || !reply.contains("apps") || !reply["apps"].is_array()) {
    context.err << "Could not read the domain: " << *answer << "\n";
    return 1;
  }
  const long springboard = reply.value("springboardPid", 0L);
  std::vector<Service> services;
  for (const auto& app : reply["apps"]) {
    // Entries that are not objects are dropped, as reading a field from them by name would throw.
    if (app.is_object()) services.push_back({service_label(app), app.value("pid", 0L), app});
  }
  if (args[1] == kDomain) {
    print_domain(context, springboard, services);
    return 0;
  }
  // Cuts "user/501" and the slash, nine characters. The target "user/501/" leaves an empty label,
  // which matches no service and ends in status 113.
  const std::string label = args[1].substr(kDomain.size() + 1);
  for (const auto& service : services) {
    // The whole label has to match, including the digits made from the pid, so the label of an app
    // from before a restart is normally not found.
    if (service.label != label) continue;
    print_service(context, springboard, service);
    return 0;
  }
  context.err << "Could not find service \"" << label << "\" in domain for user: 501\n";
  return 113;
}

}  // namespace kelmora::platform::tools::simctl

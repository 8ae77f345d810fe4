// kelmora-simapp --udid UDID --device-dir DIR --bundle APP [--url URL]
// One launched app of a simulated device: writes the output lines of the bundle's Scene.json
// (and the URL it was opened with) to standard output and to the device log, runs the test
// inspector agent its launch settings ask for (agent_settings.hpp), reads the camera segment
// they name (camera_feed.hpp), then runs until it is
// terminated or the device shuts down.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "env/settings.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/simapp/agent_core.hpp"
#include "platform/simapp/app_runner.hpp"
#include "platform/simapp/app_screen.hpp"
#include "platform/simapp/camera_feed.hpp"

namespace apps = kelmora::platform::devicehost::apps;
namespace simapp = kelmora::platform::simapp;

namespace {

int usage() {
  std::fprintf(stderr, "usage: kelmora-simapp --udid UDID --device-dir DIR --bundle APP [--url URL]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string udid, url;
  std::filesystem::path device_dir, bundle;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--udid") udid = argv[i + 1];
    else if (flag == "--device-dir") device_dir = argv[i + 1];
    else if (flag == "--bundle") bundle = argv[i + 1];
    else if (flag == "--url") url = argv[i + 1];
    else return usage();
  }
  if (argc % 2 == 0 || udid.empty() || device_dir.empty() || bundle.empty()) return usage();
  auto app = apps::read_bundle(bundle);
  if (!app.ok()) {
    std::fprintf(stderr, "%s\n", app.error().to_string().c_str());
    return 1;
  }

  const std::string process_path = (bundle / app->executable).string();
  auto say = [&](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    apps::append_log(device_dir, {process_path, static_cast<long>(::getpid()), app->bundle_id, "app", "Default", line});
  };
  if (app->scene.contains("output") && app->scene["output"].is_array()) {
    for (const auto& line : app->scene["output"])
      if (line.is_string()) say(line.get<std::string>());
  }
  if (!url.empty()) say("Opened URL " + url);

  auto settings = simapp::read_agent_settings(*kelmora::env::snapshot());
  if (!settings.ok()) {
    std::fprintf(stderr, "%s\n", settings.error().to_string().c_str());
    apps::append_log(device_dir, {process_path, static_cast<long>(::getpid()), "com.kelmora.inspector", "Agent", "Error",
                                  "Inspector agent not started: " + settings.error().to_string()});
    return 1;
  }
  std::optional<simapp::AgentCore> agent;
  if (*settings) {
    simapp::AppIdentity identity{static_cast<long>(::getpid()), udid, device_dir, bundle, process_path,
                                 app->bundle_id, app->name, app->scene};
    agent.emplace(std::move(**settings), identity, [identity] { return simapp::current_screen(identity); });
  }
  auto camera = simapp::CameraFeed::start_from_environment(device_dir);
  return simapp::run_app(device_dir, agent ? &*agent : nullptr);
}

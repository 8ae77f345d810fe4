// kelmora-simapp --udid UDID --device-dir DIR --bundle APP [--url URL]
// One launched app of a simulated device: writes the output lines of the bundle's Scene.json
// (and the URL it was opened with) to standard output and to the device log, then runs until
// it is terminated or the device shuts down.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/devicehost/device_apps.hpp"

namespace apps = kelmora::platform::devicehost::apps;

namespace {

volatile sig_atomic_t stop_requested = 0;
void request_stop(int) { stop_requested = 1; }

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
  struct sigaction action {};
  action.sa_handler = request_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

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

  // Runs while the device does: its host record goes when it shuts down.
  while (!stop_requested && std::filesystem::exists(device_dir / "host.json")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

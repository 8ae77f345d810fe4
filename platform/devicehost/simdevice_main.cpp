// kelmora-simdevice: creates, boots and inspects simulated devices directly, for people and
// tests (the xcrun simctl stand-in is the tool KelMora itself runs).
//   kelmora-simdevice [--set DIR] create NAME DEVICE_TYPE [RUNTIME]   prints the new UDID
//   kelmora-simdevice [--set DIR] boot UDID
//   kelmora-simdevice [--set DIR] shutdown UDID
//   kelmora-simdevice [--set DIR] frame UDID OUT.png                  the current frame
//   kelmora-simdevice [--set DIR] scene UDID                          the scene as JSON
//   kelmora-simdevice [--set DIR] accessibility UDID REQUEST          an accessibility request's
//                                                                      answer (host_protocol.hpp)
//   kelmora-simdevice [--set DIR] list
//   kelmora-simdevice [--set DIR] install UDID APP                    installs an app bundle, booted
//                                                                      or not (the host redraws)
#include <cstdio>
#include <string>
#include <vector>

#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/frame_png.hpp"

namespace coresim = kelmora::platform::coresim;
using kelmora::error::Error;
using kelmora::error::Status;

namespace {

// Gives the 1 that main returns when an operation fails. The message goes to stderr, so stdout
// carries only results.
int fail(const std::string& text) {
  std::fprintf(stderr, "kelmora-simdevice: %s\n", text.c_str());
  return 1;
}

// Returns 2, so a caller can tell a malformed command line from an operation that failed, which
// gives 1.
int usage() {
  std::fprintf(stderr,
               "usage: kelmora-simdevice [--set DIR] create NAME DEVICE_TYPE [RUNTIME]\n"
               "       kelmora-simdevice [--set DIR] boot|shutdown|scene UDID\n"
               "       kelmora-simdevice [--set DIR] frame UDID OUT.png\n"
               "       kelmora-simdevice [--set DIR] accessibility UDID REQUEST_JSON\n"
               "       kelmora-simdevice [--set DIR] list\n"
               "       kelmora-simdevice [--set DIR] install UDID APP\n");
  return 2;
}

// Looks the device up in the set first, so a device with no host gets a plain message instead of a
// socket error. A failed connection comes back through the same Result, and callers handle both
// alike.
kelmora::error::Result<std::shared_ptr<coresim::DeviceHostClient>> connect(const coresim::DeviceSet& set,
                                                                           const std::string& udid) {
  auto host = set.host(udid);
  if (!host) return Error("The device " + udid + " is not booted.");
  return coresim::DeviceHostClient::connect(host->socket);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::filesystem::path root = coresim::default_device_set_path();
  // The option counts only as the first argument and only with a value after it. A lone "--set"
  // stays in args, matches no verb and ends in the usage text.
  if (args.size() >= 2 && args[0] == "--set") {
    root = args[1];
    // Both words go, so args[0] is the verb and the size checks below count the verb itself:
    // "--set /tmp/s boot U" leaves {boot, U}, size 2.
    args.erase(args.begin(), args.begin() + 2);
  }
  // Must come before args[0] is read below.
  if (args.empty()) return usage();
  coresim::DeviceSet set(root);
  const std::string& verb = args[0];

  if (verb == "create" && (args.size() == 3 || args.size() == 4)) {
    auto catalog = coresim::load_device_catalog();
    if (!catalog.ok()) return fail(catalog.error().to_string());
    const auto* type = catalog->device_type(args[2]);
    if (!type) return fail("Invalid device type: " + args[2]);
    // Without RUNTIME the catalog picks one for the device type's family, and the error below then
    // names the family, since args[3] does not exist.
    const auto* runtime = args.size() == 4 ? catalog->runtime(args[3]) : catalog->runtime_for_family(type->family);
    if (!runtime) return fail("Invalid runtime: " + (args.size() == 4 ? args[3] : type->family));
    auto created = set.create(args[1], *type, *runtime);
    if (!created.ok()) return fail(created.error().to_string());
    // The UDID is the only output, so a script can capture it and pass it to boot.
    std::printf("%s\n", created->udid.c_str());
    return 0;
  }
  if (verb == "boot" && args.size() == 2) {
    auto booted = coresim::boot_device(set, args[1]);
    return booted.ok() ? 0 : fail(booted.error().to_string());
  }
  if (verb == "shutdown" && args.size() == 2) {
    auto stopped = coresim::shutdown_device(set, args[1]);
    return stopped.ok() ? 0 : fail(stopped.error().to_string());
  }
  if (verb == "frame" && args.size() == 3) {
    auto client = connect(set, args[1]);
    if (!client.ok()) return fail(client.error().to_string());
    auto written = kelmora::platform::devicehost::write_frame_png(*(*client)->surface(), args[2]);
    return written.ok() ? 0 : fail(written.error().to_string());
  }
  if (verb == "scene" && args.size() == 2) {
    auto client = connect(set, args[1]);
    if (!client.ok()) return fail(client.error().to_string());
    // Connecting and asking can fail separately, so each result is checked before it is
    // dereferenced.
    auto scene = (*client)->scene_json();
    if (!scene.ok()) return fail(scene.error().to_string());
    std::printf("%s\n", scene->c_str());
    return 0;
  }
  if (verb == "accessibility" && args.size() == 3) {
    auto client = connect(set, args[1]);
    if (!client.ok()) return fail(client.error().to_string());
    auto answer = (*client)->accessibility(args[2]);
    if (!answer.ok()) return fail(answer.error().to_string());
    std::printf("%s\n", answer->c_str());
    return 0;
  }
  if (verb == "install" && args.size() == 3) {
    auto catalog = coresim::load_device_catalog();
    if (!catalog.ok()) return fail(catalog.error().to_string());
    // The device is found through the set rather than through its host, which lets the install
    // work on a device that is not booted.
    auto device = set.find(args[1], *catalog);
    if (!device.ok()) return fail(device.error().to_string());
    namespace apps = kelmora::platform::devicehost::apps;
    {
      // Held over both the install and its log entry. The block ends before the reload, so the
      // host is not asked to redraw while this process still holds the lock.
      apps::StateLock lock(set.device_dir(device->udid));
      auto app = apps::install_bundle(set.device_dir(device->udid), args[2]);
      if (!app.ok()) return fail(app.error().to_string());
      apps::springboard_log(set.device_dir(device->udid), "Install",
                            "Installed " + app->bundle_id + " at " + app->path.string());
    }
    // Best effort: the bundle is already installed, so a device that is not booted, or a reload
    // that fails, still exits with 0.
    if (auto client = connect(set, device->udid); client.ok()) (void)(*client)->reload();
    return 0;
  }
  if (verb == "list" && args.size() == 1) {
    auto catalog = coresim::load_device_catalog();
    if (!catalog.ok()) return fail(catalog.error().to_string());
    auto devices = set.list(*catalog);
    if (!devices.ok()) return fail(devices.error().to_string());
    for (const auto& d : *devices) {
      // The state is padded to nine columns to line up the names; a longer one is not cut and
      // shifts its row.
      std::printf("%s  %-9s %s (%s, %s)\n", d.udid.c_str(), coresim::state_name(d.state), d.name.c_str(),
                  d.device_type_name.c_str(), d.runtime_name.c_str());
    }
    return 0;
  }
  // Reached by an unknown verb and by a known one with the wrong number of arguments, such as
  // "boot" without a UDID.
  return usage();
}

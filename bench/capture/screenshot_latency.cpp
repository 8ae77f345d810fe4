// Screenshot latency through the native C interface: zrp_native_screenshot_png, which runs the
// simulator tool's `io … screenshot` against a booted simulated device and reads the PNG back,
// without and with the bezel, and the chrome image at 3 pixels per unit
// (zrp_native_render_chrome_png, the drawing a bezeled screenshot repeats), for a watch with a
// screen mask, a small phone, the largest phone and the tablets. Prints median and p99 per device and form,
// and the goal of the largest device's bezeled screenshot: median <= 150 ms.
//
// usage: kelmora-bench-capture-screenshot [SHOTS [DIR]]   (run from the build: it uses the <build>/share overlay)
// With DIR, the last PNG of each device and form is written there as "<device> - <form>.png", so
// that two builds' answers can be compared pixel by pixel.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "env/settings.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "zrp_native.h"

namespace coresim = kelmora::platform::coresim;
using Clock = std::chrono::steady_clock;

namespace {

enum class Form { plain, bezel, chrome };

const char* form_name(Form form) {
  return form == Form::plain ? "screenshot, plain" : form == Form::bezel ? "screenshot, with bezel" : "chrome image at 3x";
}

std::filesystem::path g_output_dir;

// The device with the largest bezeled screenshot (2880 x 3960 pixels) and its goal.
const std::string kLargest = "iPad Pro (11-inch) (4th generation)";
constexpr double kBezelGoalMs = 150;

void keep(const std::string& name, Form form, const zrp_native_bytes& png) {
  if (g_output_dir.empty()) return;
  std::ofstream out(g_output_dir / (name + " - " + form_name(form) + ".png"), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data), static_cast<std::streamsize>(png.length));
}

//! Times `shots` captures of `form`; prints one line and returns the median. None when one fails.
std::optional<double> measure(const std::string& name, const std::string& udid, int shots, Form form) {
  std::vector<double> samples;
  std::size_t bytes = 0;
  for (int i = 0; i < shots; ++i) {
    char* error = nullptr;
    const auto start = Clock::now();
    zrp_native_bytes png = form == Form::chrome ? zrp_native_render_chrome_png(udid.c_str(), true, &error)
                                                : zrp_native_screenshot_png(udid.c_str(), form == Form::bezel, &error);
    const auto elapsed = Clock::now() - start;
    if (!png.data) {
      std::printf("%s, %s: unavailable (%s)\n", name.c_str(), form_name(form), error ? error : "no error text");
      zrp_native_free_string(error);
      return std::nullopt;
    }
    bytes = png.length;
    if (i + 1 == shots) keep(name, form, png);
    zrp_native_free_bytes(png.data, png.length);
    samples.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("%s, %s: %zu bytes, %zu runs: median %.2f ms, p99 %.2f ms, max %.2f ms\n", name.c_str(),
              form_name(form), bytes, samples.size(), at(0.5), at(0.99), samples.back());
  return at(0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int shots = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  if (argc > 2) {
    g_output_dir = std::filesystem::absolute(argv[2]);
    std::filesystem::create_directories(g_output_dir);
  }
  char pattern[] = "/tmp/kelmora-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::filesystem::path root(pattern);
  kelmora::env::set("KELMORA_DEVICE_SET", (root / "Devices").string());
  kelmora::env::set("HOME", root.string());
  kelmora::env::set("TMPDIR", root.string());
  coresim::DeviceSet set(root / "Devices");
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) {
    std::fprintf(stderr, "%s\n", catalog.error().to_string().c_str());
    return 1;
  }
  bool measured = true;
  for (const std::string& name : std::vector<std::string>{"Apple Watch Series 9 (45mm)", "iPhone SE (3rd generation)", "iPhone 15 Pro Max",
                                 "iPad (10th generation)", kLargest}) {
    const auto* type = catalog->device_type(name);
    if (!type) continue;
    auto device = set.create("Bench", *type, *catalog->runtime_for_family(type->family));
    if (!device.ok() || !coresim::boot_device(set, device->udid).ok()) {
      std::fprintf(stderr, "unable to boot the bench device %s\n", name.c_str());
      return 1;
    }
    measured = measure(name, device->udid, 3, Form::plain) && measure(name, device->udid, shots, Form::plain) && measured;
    for (Form form : {Form::bezel, Form::chrome}) {
      if (!measure(name, device->udid, 1, form)) continue;
      const auto median = measure(name, device->udid, shots, form);
      if (form == Form::bezel && name == kLargest && median)
        std::printf("goal: bezeled screenshot of the largest device median <= %.0f ms: %s (%.2f ms)\n", kBezelGoalMs,
                    *median <= kBezelGoalMs ? "met" : "missed", *median);
    }
    (void)coresim::shutdown_device(set, device->udid);
  }
  std::filesystem::remove_all(root);
  return measured ? 0 : 1;
}

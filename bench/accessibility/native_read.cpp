// (a) A native accessibility read of the 500-element BigList scene: zrp_native_accessibility_snapshot
// through the accessibility thread, the translator, the dispatcher and the device host's socket,
// serialized to JSON text. Prints median and p99 for the full read (root recovery included) and
// for an interactive-only read (the translator names the app in front, so no recovery), for a
// point read, and for the launchd probe of root recovery on its own.
//
// usage: kelmora-bench-accessibility-native [READS]   (run from the build: it uses the <build>/share overlay)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/fixture_device.hpp"
#include "native/accessibility/root_recovery.hpp"
#include "text/json.hpp"
#include "zrp_native.h"

using Clock = std::chrono::steady_clock;

namespace {

std::size_t count_nodes(const nlohmann::json& node) {
  std::size_t n = 1;
  if (node.contains("children"))
    for (const auto& child : node["children"]) n += count_nodes(child);
  return n;
}

constexpr double kFullReadGoalMs = 25;

//! Times `reads` snapshots; prints one line, and the goal's verdict when `goal_ms` is given.
//! False when a read fails.
bool measure(const char* what, const std::string& udid, int reads, bool interactive, bool at_point = false,
             double goal_ms = 0) {
  std::vector<double> samples;
  std::size_t nodes = 0, bytes = 0;
  for (int i = 0; i < reads; ++i) {
    char* error = nullptr;
    const auto start = Clock::now();
    char* text = zrp_native_accessibility_snapshot(udid.c_str(), at_point, 187.5, 300, 80, interactive, &error);
    const auto elapsed = Clock::now() - start;
    if (!text) {
      std::fprintf(stderr, "%s: %s\n", what, error ? error : "?");
      zrp_native_free_string(error);
      return false;
    }
    if (i == 0) {
      auto snapshot = kelmora::json::parse_nlohmann(text);
      for (const auto& root : snapshot["roots"]) nodes += count_nodes(root);
      bytes = std::strlen(text);
    }
    zrp_native_free_string(text);
    samples.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("native accessibility read, %s: %zu nodes, %zu bytes, %zu reads: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              what, nodes, bytes, samples.size(), at(0.5), at(0.99), samples.back());
  if (goal_ms > 0)
    std::printf("goal: %s median <= %.0f ms: %s (%.2f ms)\n", what, goal_ms, at(0.5) <= goal_ms ? "met" : "missed",
                at(0.5));
  return true;
}

//! Times the launchd probe of root recovery alone (two runs of the simulator tool).
void measure_probe(const std::string& udid, int reads) {
  std::vector<double> samples;
  std::int64_t pid = 0;
  for (int i = 0; i < reads; ++i) {
    const auto start = Clock::now();
    pid = kelmora::native::accessibility::ZRPAXForegroundUIKitApplicationPID(udid);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  std::printf("launchd probe alone (listing + service details), pid %lld, %zu runs: median %.2f ms, p99 %.2f ms\n",
              static_cast<long long>(pid), samples.size(), samples[samples.size() / 2],
              samples[std::min(samples.size() - 1, static_cast<std::size_t>(0.99 * samples.size()))]);
}

}  // namespace

int main(int argc, char** argv) {
  const int reads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // The fixture frames are points of the 375 x 667 screen.
  auto device = kelmora::bench::FixtureDevice::boot("BigList", "com.example.biglist");
  if (!device) return 1;
  measure("warm-up", device->udid(), 3, false);
  const bool measured = measure("full (root recovery)", device->udid(), reads, false, false, kFullReadGoalMs) &&
                        measure("interactive only", device->udid(), reads, true) &&
                        measure("at a point (no recovery)", device->udid(), reads, false, true);
  if (measured) measure_probe(device->udid(), std::max(1, reads / 4));
  return measured ? 0 : 1;
}

// Time from zrp_native_input_send_touch to the device host having applied the touch and
// announced a frame showing it, over N touches through one persistent input handle, spaced a
// little more than one refresh interval apart. Prints median and p99 in microseconds.
//
// usage: kelmora-bench-native-input [TOUCHES]   (run from the build: it uses <build>/share overlay)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "env/settings.hpp"
#include "platform/coresim/device_boot.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"
#include "zrp_native.h"

namespace coresim = kelmora::platform::coresim;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int touches = argc > 1 ? std::atoi(argv[1]) : 1000;
  char pattern[] = "/tmp/kelmora-bench-XXXXXX";
  // mkdtemp fills in the X characters in place, which is why the pattern is a writable array.
  if (!::mkdtemp(pattern)) return 1;
  std::filesystem::path root(pattern);
  // Set ahead of the device calls: zrp_native_input_create further down is given a udid but no
  // path to this set.
  kelmora::env::set("KELMORA_DEVICE_SET", (root / "Devices").string());
  kelmora::env::set("HOME", root.string());
  coresim::DeviceSet set(root / "Devices");
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) return 1;
  const auto* type = catalog->device_type("iPhone 15");
  auto device = set.create("Bench", *type, *catalog->runtime_for_family(type->family));
  if (!device.ok() || !coresim::boot_device(set, device->udid).ok()) {
    std::fprintf(stderr, "unable to boot the bench device\n");
    return 1;
  }
  // Frames are observed over this connection, while touches go through the separate input handle.
  auto client = coresim::DeviceHostClient::connect(set.host(device->udid)->socket);
  if (!client.ok()) return 1;
  std::mutex mutex;
  std::condition_variable changed;
  // Newest announced frame number, shared between the listener and the loop below and guarded by
  // mutex.
  std::uint64_t latest = 0;
  (*client)->add_frame_listener([&](std::uint64_t sequence) {
    std::lock_guard lock(mutex);
    latest = sequence;
    changed.notify_all();
  });

  char* error = nullptr;
  zrp_native_input* input = zrp_native_input_create(device->udid.c_str(), &error);
  if (!input) {
    std::fprintf(stderr, "zrp_native_input_create: %s\n", error ? error : "?");
    return 1;
  }
  std::vector<double> samples;
  for (int i = 0; i < touches; ++i) {
    // Gives frames of the previous touch time to be announced before the next baseline is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(18));
    std::uint64_t before;
    {
      std::lock_guard lock(mutex);
      // Read before sending, so a frame announced while the send call is still running counts as
      // newer. The lock is released first, leaving the listener free to record it.
      before = latest;
    }
    // Moves each touch: x steps through 50 values from 0.1 to 0.884, y through 7 from 0.2 to about
    // 0.714. Touch 25 lands at x = 0.5, y = 0.543.
    const double x = 0.1 + 0.8 * (i % 50) / 50.0, y = 0.2 + 0.6 * (i % 7) / 7.0;
    auto start = Clock::now();
    // Even touches begin and odd ones end. A failed send adds no sample.
    if (!zrp_native_input_send_touch(input, i % 2 ? "ended" : "began", x, y, nullptr)) continue;
    std::unique_lock lock(mutex);
    // The predicate also catches a frame that arrived before the wait began. After 2 s without one
    // the touch is dropped, so the printed count can be below the number requested.
    if (!changed.wait_for(lock, std::chrono::seconds(2), [&] { return latest > before; })) continue;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // The handle goes first, then the device, and last the directory that holds the device's files.
  zrp_native_input_destroy(input);
  (void)coresim::shutdown_device(set, device->udid);
  std::filesystem::remove_all(root);
  if (samples.empty()) return 1;
  std::sort(samples.begin(), samples.end());
  // The index is truncated and capped at the last sample: 1000 samples give index 500 for the
  // median and 990 for p99.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  std::printf("native input latency (zrp_native_input_send_touch to frame), %s, %zu touches: median %.0f us, p99 %.0f us\n",
              type->name.c_str(), samples.size(), at(0.5), at(0.99));
  return 0;
}

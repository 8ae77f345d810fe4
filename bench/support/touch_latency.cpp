/*
 * Times how long a simulated device takes to announce a new frame after a touch. The client's
 * frame listener stores the newest sequence number and its arrival time under a mutex; the loop
 * reads both, sends one touch and waits on the condition variable until the number grows. Each
 * latency goes into the full list and into one of two others, split by how recently a frame had
 * arrived before the touch.
 */
#include "bench/support/touch_latency.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/fixture_device.hpp"
#include "bench/support/goal.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/coresim/device_types.hpp"

namespace kelmora::bench {
namespace coresim = platform::coresim;
using Clock = std::chrono::steady_clock;

int run_touch_latency(int argc, char** argv, const std::string& what, const MakeSender& make_sender) {
  const int touches = argc > 1 ? std::atoi(argv[1]) : 1000;
  constexpr const char* kDeviceType = "iPhone 15";
  auto device = FixtureDevice::boot_type(kDeviceType);
  if (!device) return 1;
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) return 1;
  const auto* type = catalog->device_type(kDeviceType);
  coresim::DeviceSet set(device->device_set());
  auto client = coresim::DeviceHostClient::connect(set.host(device->udid())->socket);
  if (!client.ok()) return 1;

  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t latest = 0;
  Clock::time_point latest_at{};
  (*client)->add_frame_listener([&](std::uint64_t sequence) {
    std::lock_guard lock(mutex);
    latest = sequence;
    latest_at = Clock::now();
    changed.notify_all();
  });

  // The host draws at most one frame per display interval (60 Hz): a touch that comes less than
  // an interval after the frame before it (such as the redraw that takes an older touch's ring
  // away) waits for the rest of that interval.
  constexpr double kDisplayIntervalUs = 1e6 / 60;
  std::vector<double> samples, after_recent_frame, after_idle;
  if (auto send = make_sender(device->udid(), **client)) {
    for (int i = 0; i < touches; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(18));
      std::uint64_t before;
      Clock::time_point before_at;
      {
        // The number is read before the touch goes out. Read afterwards, it could already include
        // the frame the touch caused, and the wait would miss it.
        std::lock_guard lock(mutex);
        before = latest;
        before_at = latest_at;
      }
      // x runs from 0.1 to 0.884 and y from 0.2 to about 0.714, so touches keep off the edges;
      // touch 51 lands at about (0.116, 0.371).
      const double x = 0.1 + 0.8 * (i % 50) / 50.0, y = 0.2 + 0.6 * (i % 7) / 7.0;
      auto start = Clock::now();
      if (!(*send)(i, x, y)) continue;
      std::unique_lock lock(mutex);
      // The predicate also covers a frame announced between the send and this wait, whose
      // notification has already passed.
      if (!changed.wait_for(lock, std::chrono::seconds(2), [&] { return latest > before; })) {
        std::fprintf(stderr, "touch %d: no frame within 2 s\n", i);
        continue;
      }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
      samples.push_back(us);
      const double since_frame = std::chrono::duration<double, std::micro>(start - before_at).count();
      (since_frame < kDisplayIntervalUs ? after_recent_frame : after_idle).push_back(us);
    }
  }
  device.reset();
  if (samples.empty()) return 1;
  auto at = [](std::vector<double>& values, double q) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    // The index is capped at the last element: of 1000 values, 0.5 takes index 500, 0.99 takes
    // 990, and 1.0 gives 1000, which becomes 999.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  // `at` sorts the caller's list in place, which is why samples.back() is the maximum below.
  const double median = at(samples, 0.5), p99 = at(samples, 0.99);
  std::printf("%s, %s %ux%u, %zu touches: median %.0f us, p99 %.0f us, max %.0f us\n", what.c_str(),
              type->name.c_str(), type->width, type->height, samples.size(), median, p99, samples.back());
  std::printf("  touches sent less than one display interval (%.0f us) after a frame: %zu (%.1f %%), median %.0f us, "
              "max %.0f us (they wait for the rest of the interval); the others: median %.0f us, p99 %.0f us\n",
              kDisplayIntervalUs, after_recent_frame.size(), 100.0 * after_recent_frame.size() / samples.size(),
              at(after_recent_frame, 0.5), at(after_recent_frame, 1.0), at(after_idle, 0.5), at(after_idle, 0.99));
  no_goals();
  return 0;
}

}  // namespace kelmora::bench

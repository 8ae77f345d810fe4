#pragma once
// Fixtures of the command line's in-process searches: a device set without devices (every native
// call fails at once) and a clock whose sleeps only move its time on, recorded.
#include <chrono>
#include <vector>

#include "commands/tap_target.hpp"
#include "support/scoped_settings.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::test {

struct NoDevices {
  testing::TempDir dir;
  testing::ScopedSettings settings{env::Snapshot{{"KELMORA_DEVICE_SET", dir.path().string()}}};
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::milliseconds> sleeps;
  commands::TapSearchClock clock() {
    return {[this] { return now; },
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              now += d;
            }};
  }
};

}  // namespace kelmora::test

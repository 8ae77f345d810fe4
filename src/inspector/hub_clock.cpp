#include "inspector/hub_clock.hpp"

#include "inspector/registry.hpp"
#include "runtime/timer.hpp"

namespace kelmora::inspector {

HubClock HubClock::standard() {
  // The timer is looked up on each call, not held: its callbacks hold clocks like this one.
  return HubClock{
      [] { return std::chrono::steady_clock::now(); },
      [](TimePoint when, std::function<void()> callback) { return runtime::Timer::shared()->at(when, std::move(callback)); },
      [](std::uint64_t id) { runtime::Timer::shared()->cancel(id); },
      [] { return inspector::unix_now_ms(); },
  };
}

}  // namespace kelmora::inspector

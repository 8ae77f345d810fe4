#include "inspector/hub_clock.hpp"

#include "inspector/registry.hpp"
#include "runtime/timer.hpp"

namespace kelmora::inspector {

HubClock HubClock::standard() {
  auto timer = runtime::Timer::shared();
  return HubClock{
      [] { return std::chrono::steady_clock::now(); },
      [timer](TimePoint when, std::function<void()> callback) { return timer->at(when, std::move(callback)); },
      [timer](std::uint64_t id) { timer->cancel(id); },
      [] { return inspector::unix_now_ms(); },
  };
}

}  // namespace kelmora::inspector

#pragma once
// Filling the snapshot cache ahead of demand after a device changed: the interactive tree at
// once, the full tree half a second later, both at depth 8, stored under the generation the
// warm-up began with. Android emulators get none.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "accessibility/snapshot_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "simulators/registry.hpp"

namespace kelmora::accessibility {

inline constexpr std::size_t kWarmupDepth = 8;
inline constexpr std::chrono::milliseconds kWarmupPause{500};

//! What a warm-up works with; the routes' bindings give the service's own.
struct WarmupDevice {
  std::string udid;
  AccessibilitySnapshotCache cache;
  simulators::registry::SessionRegistry registry;
  //! Where the session starts.
  std::shared_ptr<runtime::BlockingPool> pool;
  //! The native tree read at `kWarmupDepth` without hidden elements, interactive-only or full.
  std::function<void(bool interactive_only, NativeTreeDone done)> read;
  //! The pause before the full read.
  runtime::After after;
};

//! Starts a background warm-up for the device's current generation unless one for that or a
//! newer generation is in flight; returns at once.
void spawn_accessibility_warmup(const WarmupDevice& device);

//! The warm-up itself: the device's session is created and started (failures are logged at
//! debug level; a session that cannot be created ends it), then the two reads are offered to
//! the cache under `generation`; the full read is skipped once the generation has moved on.
//! `done` runs when it is over; it never fails.
void warm_accessibility_cache(const WarmupDevice& device, std::uint64_t generation, std::function<void()> done);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::spawn_accessibility_warmup;
using accessibility::warm_accessibility_cache;
}  // namespace kelmora::api::routes

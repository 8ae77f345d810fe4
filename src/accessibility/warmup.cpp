/*
 * Warms the snapshot cache for one device through a chain of callbacks: get the session, start it,
 * read the interactive tree, pause, read the full tree. The generation taken at the start travels
 * along the whole chain, and each insert is made under it. The session is held until the full read
 * has answered or been skipped. Every path ends in `done`, which `spawn_accessibility_warmup`
 * relies on to clear its in-flight mark.
 */
#include "accessibility/warmup.hpp"

#include <memory>

#include "android/android_management.hpp"
#include "logging/logging.hpp"

namespace kelmora::accessibility {
namespace {

constexpr std::string_view kTarget = "kelmora::api::routes::accessibility";
constexpr std::string_view kNativeAx = "native-ax";

using Held = std::shared_ptr<simulators::session::SimulatorSession>;
using Device = std::shared_ptr<const WarmupDevice>;

AccessibilitySnapshotCacheKey warm_key(const std::string& udid, std::string_view source, bool interactive_only) {
  return {udid, std::string(source), kWarmupDepth, false, interactive_only};
}

// The full read, once the pause is over and nothing changed; the session goes with `done`.
void warm_full_tree(Device device, std::uint64_t generation, Held session, std::function<void()> done) {
  // The device may have changed during the pause; checking first saves a read made for an outdated
  // generation.
  if (device->cache.generation(device->udid) != generation) return done();
  device->read(false, [device, generation, session, done = std::move(done)](AccessibilityTreeRead read) mutable {
    if (!read.from_native_failure)
      device->cache.insert_if_generation(warm_key(device->udid, kNativeAx, false), read.snapshot, generation);
    // This hold on the session is given up before `done` runs.
    session.reset();
    done();
  });
}

void warm_reads(Device device, std::uint64_t generation, Held session, std::function<void()> done) {
  device->read(true, [device, generation, session, done = std::move(done)](AccessibilityTreeRead read) mutable {
    // A snapshot made from a native failure is not cached, but the full read still follows after
    // the pause.
    if (!read.from_native_failure) {
      // An interactive read without a source is read natively: the same snapshot serves both keys.
      device->cache.insert_if_generation(warm_key(device->udid, kNativeAx, true), read.snapshot, generation);
      device->cache.insert_if_generation(warm_key(device->udid, "auto", true), read.snapshot, generation);
    }
    device->after(kWarmupPause, [device, generation, session, done]() mutable {
      warm_full_tree(std::move(device), generation, std::move(session), std::move(done));
    });
  });
}

}  // namespace

void spawn_accessibility_warmup(const WarmupDevice& device) {
  // Taken before anything is read, so a change during the warm-up leaves its inserts with an older
  // generation.
  const auto generation = device.cache.generation(device.udid);
  if (android::is_android_id(device.udid)) return;
  // Once this succeeds, `finish_warming` has to follow with the same id and generation.
  if (!device.cache.start_warming(device.udid, generation)) return;
  warm_accessibility_cache(device, generation, [cache = device.cache, udid = device.udid, generation] {
    cache.finish_warming(udid, generation);
  });
}

void warm_accessibility_cache(const WarmupDevice& device, std::uint64_t generation, std::function<void()> done) {
  if (android::is_android_id(device.udid)) return done();
  // The callbacks outlive this call, so they share a copy and not the caller's reference.
  auto shared = std::make_shared<const WarmupDevice>(device);
  shared->registry.get_or_create_async(
      shared->udid,
      [shared, generation, done = std::move(done)](error::AppResult<simulators::session::SimulatorSession> session) mutable {
        if (!session.ok()) {
          logging::debug(kTarget, "AX warmup skipped session creation for {}: {}", shared->udid, session.error().message());
          return done();
        }
        auto held = std::make_shared<simulators::session::SimulatorSession>(std::move(*session));
        held->ensure_started_async(*shared->pool, [shared, generation, held,
                                                   done = std::move(done)](error::AppResult<void> started) mutable {
          // A failed display start is only logged; the reads are tried all the same.
          if (!started.ok())
            logging::debug(kTarget, "AX warmup skipped display start for {}: {}", shared->udid, started.error().message());
          warm_reads(std::move(shared), generation, std::move(held), std::move(done));
        });
      });
}

}  // namespace kelmora::accessibility

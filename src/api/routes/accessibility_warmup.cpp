/*
 * Fills the accessibility snapshot cache for a simulator. A run gets a session, starts its
 * display, does an interactive-only read and, after a pause, a full read, each step started from
 * the callback of the one before. The generation read at the start travels down the chain and goes
 * with the inserts, and `done` travels beside it, so the early exits report the end of the run
 * too. Android ids are turned away at both entry points.
 */
#include "api/routes/accessibility_warmup.hpp"

#include <memory>

#include "android/android_management.hpp"
#include "api/routes/accessibility_tree.hpp"
#include "logging/logging.hpp"

namespace kelmora::api::routes {
namespace {

constexpr std::string_view kWarmupLog = "kelmora::api::routes::accessibility";
constexpr std::string_view kWarmupNativeAx = "native-ax";

using Held = std::shared_ptr<simulators::session::SimulatorSession>;

// The depth and the `false` repeat the arguments given to the two reads below. Change them
// together, or a snapshot lands under a key that describes a different read.
AccessibilitySnapshotCacheKey warm_key(const std::string& udid, std::string_view source, bool interactive_only) {
  return {udid, std::string(source), kWarmupDepth, false, interactive_only};
}

// The full read, once the pause is over and nothing changed; the session goes with `done`.
void warm_full_tree(const AppState& state, std::string udid, std::uint64_t generation, Held session,
                    std::function<void()> done) {
  // The generation may have moved on during the pause; the full read is then skipped, but `done`
  // still has to run.
  if (state.accessibility_cache.generation(udid) != generation) return done();
  native_ax_accessibility_tree_value(state, udid, kWarmupDepth, false, false,
                                     [cache = state.accessibility_cache, udid, generation, session,
                                      done = std::move(done)](AccessibilityTreeRead read) mutable {
                                       if (!read.from_native_failure)
                                         cache.insert_if_generation(warm_key(udid, kWarmupNativeAx, false), read.snapshot, generation);
                                       // This callback gives up its hold on the session before
                                       // `done` reports the end.
                                       session.reset();
                                       done();
                                     });
}

void warm_reads(const AppState& state, std::string udid, std::uint64_t generation, Held session, std::function<void()> done) {
  native_ax_accessibility_tree_value(
      state, udid, kWarmupDepth, false, true,
      [state, udid, generation, session, done = std::move(done)](AccessibilityTreeRead read) mutable {
        if (!read.from_native_failure) {
          // An interactive read without a source is read natively: the same snapshot serves both keys.
          state.accessibility_cache.insert_if_generation(warm_key(udid, kWarmupNativeAx, true), read.snapshot, generation);
          state.accessibility_cache.insert_if_generation(warm_key(udid, "auto", true), read.snapshot, generation);
        }
        state.accessibility_runtime->after(kWarmupPause, [state, udid, generation, session, done]() mutable {
          warm_full_tree(state, std::move(udid), generation, std::move(session), std::move(done));
        });
      });
}

}  // namespace

void spawn_accessibility_warmup(const AppState& state, std::string udid) {
  const auto generation = state.accessibility_cache.generation(udid);
  if (is_android_id(udid)) return;
  // On false nothing is started and `finish_warming` is not called: it belongs to the run that was
  // let through, with the same udid and generation.
  if (!state.accessibility_cache.start_warming(udid, generation)) return;
  warm_accessibility_cache(state, udid, generation, [cache = state.accessibility_cache, udid, generation] {
    cache.finish_warming(udid, generation);
  });
}

void warm_accessibility_cache(const AppState& state, std::string udid, std::uint64_t generation, std::function<void()> done) {
  if (is_android_id(udid)) return done();
  state.registry.get_or_create_async(
      udid, [state, udid, generation, done = std::move(done)](error::AppResult<simulators::session::SimulatorSession> session) mutable {
        if (!session.ok()) {
          logging::debug(kWarmupLog, "AX warmup skipped session creation for {}: {}", udid, session.error().message());
          return done();
        }
        auto held = std::make_shared<simulators::session::SimulatorSession>(std::move(*session));
        held->ensure_started_async(*state.blocking_pool, [state, udid, generation, held,
                                                          done = std::move(done)](error::AppResult<void> started) mutable {
          // A failed display start is only logged and the reads are still tried, whereas a failed
          // session creation above ends the run.
          if (!started.ok())
            logging::debug(kWarmupLog, "AX warmup skipped display start for {}: {}", udid, started.error().message());
          warm_reads(state, std::move(udid), generation, std::move(held), std::move(done));
        });
      });
}

}  // namespace kelmora::api::routes

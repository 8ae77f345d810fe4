/*
 * Gets the device's session and then starts its display, two asynchronous steps chained by
 * callbacks. Each path ends in done: at once for an Android id, after a failed lookup, or once the
 * start has ended, well or not.
 */
#include "app_state/boot_session.hpp"

#include "android/android_management.hpp"
#include "logging/logging.hpp"

namespace kelmora::api::routes {

namespace {
constexpr std::string_view kTarget = "kelmora::api::routes::boot";
}

void fresh_boot_session(const AppState& state, std::string udid, std::function<void()> done) {
  if (is_android_id(udid)) return done();
  // The callback copies the pool pointer, not the state reference, because it may run after this
  // call has returned.
  auto pool = state.blocking_pool;
  state.registry.get_or_create_async(
      udid, [pool, udid, done = std::move(done)](error::AppResult<simulators::session::SimulatorSession> session) {
        if (!session.ok()) {
          logging::debug(kTarget, "AX warmup skipped session creation for {}: {}", udid, session.error().message());
          return done();
        }
        // The handle lives until the start has ended; the registry keeps the session.
        auto held = std::make_shared<simulators::session::SimulatorSession>(std::move(*session));
        held->ensure_started_async(*pool, [held, udid, done](error::AppResult<void> started) mutable {
          if (!started.ok())
            logging::debug(kTarget, "AX warmup skipped display start for {}: {}", udid, started.error().message());
          done();
        });
      });
}

}  // namespace kelmora::api::routes

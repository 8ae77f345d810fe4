/*
 * The registry forgets the device before the callback runs, within the caller's call.
 */
#include "api/routes/boot_session.hpp"

namespace kelmora::api::routes {

void fresh_boot_session(const AppState& state, std::string_view udid, std::function<void()> done) {
  state.registry.forget(udid);
  done();
}

}  // namespace kelmora::api::routes

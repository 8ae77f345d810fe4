/*
 * Answers both inspector calls with a fixed error text and connects to nothing; `done` runs inside
 * the call, on the caller's thread, before the function returns.
 */
#include "api/routes/inspector_session.hpp"

#include <fmt/format.h>

namespace kelmora::api::routes {

void inspector_session_for_state(const AppState& state, std::string udid, InspectorSessionDone done) {
  done(fmt::format("No in-app inspector found for simulator {}: this build connects no inspector agents.", udid));
}

void run_in_app_inspector_hierarchy(const AppState&, const InspectorSession&, std::optional<std::size_t>, bool, bool, bool,
                                    InAppHierarchyDone done) {
  done(std::string("This build reads no in-app inspector hierarchies."));
}

}  // namespace kelmora::api::routes

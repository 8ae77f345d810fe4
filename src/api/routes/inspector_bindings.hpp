#pragma once
// The in-app inspector client's interfaces built from the service's state: discovery through
// the state's hub, the shared registry and tools on the blocking pool, with the frontmost
// process and the app in front of the foreground module.
#include <cstdint>
#include <string>

#include "app_state/app_state.hpp"
#include "inspector_client/discovery.hpp"
#include "inspector_client/session.hpp"

namespace kelmora::api::routes {

inspector_client::InspectorDiscovery inspector_discovery(const AppState& state);

//! The hit test's process, else the foreground app's (read through the cache with 500 ms);
//! none when neither names a process of at least 1.
void inspector_frontmost_process_identifier(const AppState& state, std::string udid, inspector_client::FrontmostProcessDone done);

void inspector_session_for_process(const AppState& state, std::string udid, std::int64_t process_identifier,
                                   inspector_client::InspectorSessionDone done);

//! The best agent of the app in front of `udid`: from the hub, the shared registry or local
//! ports, or the message that says what each of them held. The runtime's own discovery, when
//! it has one, answers instead.
void inspector_session_for_state(const AppState& state, std::string udid, inspector_client::InspectorSessionDone done);

}  // namespace kelmora::api::routes

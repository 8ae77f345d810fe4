#pragma once
// The in-app inspector session of a simulator's app and the hierarchy read from it, as the
// accessibility reads use them. This build connects no inspector agents: discovery finds no
// session, so every read that asks for one falls back to the native source.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "error/result.hpp"

namespace kelmora::api::routes {

//! One reachable agent.
struct InspectorSession {
  //! The hierarchy sources the agent offers ("react-native", "in-app-inspector", …), no repeats.
  std::vector<std::string> available_sources;
  //! The agent's info object.
  nlohmann::json info = nlohmann::json::object();
  std::int64_t process_identifier = 0;
};

using InspectorSessionDone = std::function<void(error::Result<InspectorSession, std::string>)>;
using InAppHierarchyDone = std::function<void(error::Result<nlohmann::json, std::string>)>;

//! The best agent of the app in front of `udid`, or why none was found.
void inspector_session_for_state(const AppState& state, std::string udid, InspectorSessionDone done);

//! The agent's view hierarchy as a snapshot ("roots", "source", "inspector"), or the error text.
void run_in_app_inspector_hierarchy(const AppState& state, const InspectorSession& session,
                                    std::optional<std::size_t> max_depth, bool uikit, bool include_hidden,
                                    bool interactive_only, InAppHierarchyDone done);

}  // namespace kelmora::api::routes

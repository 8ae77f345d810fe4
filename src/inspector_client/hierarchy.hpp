#pragma once
// An app's view hierarchy read from its in-app inspector agent: a hierarchy that an app
// framework publishes in its own form passes through, any other is brought into the
// accessibility node format node by node. Both carry the session's metadata, which says how
// the agent was reached and what the app is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "inspector/inspector_hub.hpp"
#include "inspector_client/session.hpp"

namespace kelmora::inspector_client {

//! The eleven members that describe a session: transport, host, port or service URL, process,
//! protocol version and bundle from `info`; coordinate space, and display scale and source root
//! (falling back to `info`) from the agent's `answer` (null when there is none). The access
//! token is never part of it.
nlohmann::json inspector_metadata(const nlohmann::json& info, const nlohmann::json& answer, std::int64_t process_identifier,
                                  const InspectorSessionTransport& transport);

//! The "View.getHierarchy" params: "includeHidden", "interactiveOnly", "maxDepth" (80 without
//! one) and, for the UIKit view, "source" "uikit".
nlohmann::json in_app_hierarchy_params(std::optional<std::size_t> max_depth, bool uikit, bool include_hidden,
                                       bool interactive_only);

//! The hierarchy result from the agent's answer to "View.getHierarchy", or the error text.
error::Result<nlohmann::json, std::string> in_app_hierarchy_from_answer(const InspectorSession& session,
                                                                         const nlohmann::json& answer);

using InAppHierarchyDone = std::function<void(error::Result<nlohmann::json, std::string>)>;

//! The agent's view hierarchy ("inspector", "roots", "source"), or the error text; a hub agent
//! is asked through `hub`.
void run_in_app_inspector_hierarchy(const inspector::InspectorHub& hub, const InspectorSession& session,
                                    std::optional<std::size_t> max_depth, bool uikit, bool include_hidden,
                                    bool interactive_only, InAppHierarchyDone done);

}  // namespace kelmora::inspector_client

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using inspector_client::inspector_metadata;
using inspector_client::run_in_app_inspector_hierarchy;
}  // namespace kelmora::api::routes

#pragma once
// Reading accessibility trees: GET /api/simulators/{udid}/accessibility-tree, the cached and
// fresh reads behind it (also used by taps, waits and batch steps), and the choice of source:
// the Android read for Android ids, the native read, or the in-app inspector of the app with a
// native fallback. Source failures never fail a read: they give an empty native snapshot whose
// "fallbackReason" says why (unless the native text is suppressed).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/native_read.hpp"
#include "accessibility/source.hpp"
#include "accessibility/native_read.hpp"
#include "inspector_client/session.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "app_state/app_state.hpp"
#include "http/message.hpp"
#include "inspector_client/session.hpp"

namespace kelmora::api::routes {

//! What every tree read takes besides the state: the source text exactly as given, the
//! requested depth (capped at 80 on iOS paths, passed on unchanged to Android) and the flags.
struct AccessibilityTreeRequest {
  std::string udid;
  std::optional<std::string> source;
  std::optional<std::uint64_t> max_depth;
  bool include_hidden = false;
  bool interactive_only = false;
};

using AccessibilityTreeReadDone = std::function<void(error::AppResult<AccessibilityTreeRead>)>;
using SourcesDone = std::function<void(std::vector<std::string>)>;

//! GET /api/simulators/{udid}/accessibility-tree?source=&maxDepth=&includeHidden=&interactiveOnly=
void accessibility_tree(const AppState& state, http::Request request, http::Responder respond);

//! POST /api/simulators/{udid}/input-changed: a client sent the device input outside the service
//! (the command line's own process); the device's snapshots are dropped, so the next read is
//! fresh. Answers {"ok": true}.
void accessibility_input_changed(const AppState& state, http::Request request, http::Responder respond);

//! A covering cached snapshot (trimmed to the requested depth), else a fresh read.
void cached_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done);
//! Always reads; a cacheable result read under an unchanged generation is stored.
void refresh_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done);
//! The source choice, without the cache.
void accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, TreeDone done);
// The same three handing over a copy of the snapshot, for callers that change it.
void cached_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done);
void refresh_accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done);
void accessibility_tree_value(const AppState& state, AccessibilityTreeRequest request, SnapshotDone done);
//! As `accessibility_tree_value`, telling snapshots made from a native failure apart.
void read_accessibility_tree(const AppState& state, AccessibilityTreeRequest request, AccessibilityTreeReadDone done);

//! The native read with source discovery: always a snapshot with source "native-ax" (a native
//! failure gives the empty one). `effective_depth` is already capped at 80.
void native_ax_accessibility_tree_value(const AppState& state, std::string udid, std::optional<std::size_t> effective_depth,
                                        bool include_hidden, bool interactive_only, NativeTreeDone done);
//! The sources the device offers: the in-app session's (found within 250 ms) and "native-ax".
void native_ax_available_sources(const AppState& state, std::string udid, SourcesDone done);

//! The session's sources among "tesselweaver", "react-native", "flutter", "swiftui",
//! "in-app-inspector" (that order), then "native-ax"; ["native-ax"] without a session.
std::vector<std::string> available_sources_with_native_ax(const InspectorSession* session);
//! `sources` refined by the snapshot's "source".
std::vector<std::string> available_sources_for_snapshot(std::vector<std::string> sources, const nlohmann::json& snapshot);
void push_unique_source(std::vector<std::string>& sources, std::string_view name);
//! "tesselweaver", "react-native", "flutter", "swiftui".
bool framework_source(std::string_view name);

//! An in-app hierarchy as the tree read answers it: sources, the framework's fallback reason
//! when the requested framework is not the hierarchy's, the interactive form when asked.
nlohmann::json in_app_accessibility_snapshot(accessibility::AccessibilitySource requested, const InspectorSession& session,
                                             nlohmann::json hierarchy, bool interactive_only);
//! An Android snapshot as the tree read answers it: "includeHidden", "requestedSource" (none
//! for an absent source or exactly "auto") and the interactive form.
nlohmann::json android_accessibility_snapshot(nlohmann::json snapshot, const std::optional<std::string>& source,
                                              bool include_hidden, bool interactive_only);

}  // namespace kelmora::api::routes

#pragma once
// Reading accessibility trees: the cached and fresh reads (used by the tree route, taps, waits
// and batch steps) and the choice of source: the Android read for Android ids, the native read,
// or the in-app inspector of the app with a native fallback. Source failures never fail a read:
// they give an empty native snapshot whose "fallbackReason" says why (unless the native text is
// suppressed). The device is reached through `TreeReads`; the routes' bindings give the service's.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/native_read.hpp"
#include "accessibility/runtime.hpp"
#include "accessibility/snapshot_cache.hpp"
#include "accessibility/source.hpp"
#include "error/app_error.hpp"
#include "error/result.hpp"
#include "metrics/counters.hpp"
#include "runtime/blocking_pool.hpp"

namespace kelmora::accessibility {

//! What every tree read takes besides the device: the source text exactly as given, the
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
using InAppHierarchyRead = std::function<void(std::optional<std::size_t> max_depth, bool uikit, bool include_hidden,
                                              bool interactive_only,
                                              std::function<void(error::Result<nlohmann::json, std::string>)> done)>;

//! The in-app agent in front of a device, as the tree read uses it.
struct InAppAgent {
  //! The hierarchy sources the agent offers ("react-native", "in-app-inspector", …), no repeats.
  std::vector<std::string> available_sources;
  //! The agent's view hierarchy ("inspector", "roots", "source"), or the error text.
  InAppHierarchyRead hierarchy;
};
using InAppAgentDone = std::function<void(error::Result<InAppAgent, std::string>)>;

//! What the tree reads work with; the routes' bindings give the service's own.
struct TreeReads {
  //! The native read, clock and timer of every read.
  std::shared_ptr<const AccessibilityRuntime> runtime;
  //! Where the native reads block.
  std::shared_ptr<runtime::BlockingPool> pool;
  //! Where every native attempt is counted.
  std::shared_ptr<metrics::counters::Metrics> metrics;
  AccessibilitySnapshotCache cache;
  //! Finds the agent in front of the device, or says why there is none; the native reads the
  //! search makes (its hit test) go through `runtime`, which bounds them.
  std::function<void(std::shared_ptr<const AccessibilityRuntime> runtime, std::string udid, InAppAgentDone done)>
      in_app_agent;
  //! An Android emulator's tree, at most `max_depth` deep when given.
  std::function<void(std::string udid, std::optional<std::uint64_t> max_depth, SnapshotDone done)> android;
};

//! A covering cached snapshot (trimmed to the requested depth), else a fresh read.
void cached_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, TreeDone done);
//! Always reads; a cacheable result read under an unchanged generation is stored.
void refresh_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, TreeDone done);
//! The source choice, without the cache.
void accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, TreeDone done);
// The same three handing over a copy of the snapshot, for callers that change it.
void cached_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, SnapshotDone done);
void refresh_accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, SnapshotDone done);
void accessibility_tree_value(const TreeReads& reads, AccessibilityTreeRequest request, SnapshotDone done);
//! As `accessibility_tree_value`, telling snapshots made from a native failure apart.
void read_accessibility_tree(const TreeReads& reads, AccessibilityTreeRequest request, AccessibilityTreeReadDone done);

//! The native read with source discovery: always a snapshot with source "native-ax" (a native
//! failure gives the empty one). `effective_depth` is already capped at 80.
void native_ax_accessibility_tree_value(const TreeReads& reads, std::string udid,
                                        std::optional<std::size_t> effective_depth, bool include_hidden,
                                        bool interactive_only, NativeTreeDone done);
//! The sources the device offers: the in-app agent's (found within 250 ms) and "native-ax".
void native_ax_available_sources(const TreeReads& reads, std::string udid, SourcesDone done);

//! The published sources among "tesselweaver", "react-native", "flutter", "swiftui",
//! "in-app-inspector" (that order), then "native-ax"; ["native-ax"] without an agent.
std::vector<std::string> available_sources_with_native_ax(const std::vector<std::string>* published);
//! `sources` refined by the snapshot's "source".
std::vector<std::string> available_sources_for_snapshot(std::vector<std::string> sources, const nlohmann::json& snapshot);
void push_unique_source(std::vector<std::string>& sources, std::string_view name);
//! "tesselweaver", "react-native", "flutter", "swiftui".
bool framework_source(std::string_view name);

//! An in-app hierarchy as the tree read answers it: sources, the framework's fallback reason
//! when the requested framework is not the hierarchy's, the interactive form when asked.
nlohmann::json in_app_accessibility_snapshot(AccessibilitySource requested, const std::vector<std::string>& published,
                                             nlohmann::json hierarchy, bool interactive_only);
//! An Android snapshot as the tree read answers it: "includeHidden", "requestedSource" (none
//! for an absent source or exactly "auto") and the interactive form.
nlohmann::json android_accessibility_snapshot(nlohmann::json snapshot, const std::optional<std::string>& source,
                                              bool include_hidden, bool interactive_only);

}  // namespace kelmora::accessibility

namespace kelmora::api::routes {
// The service names these in api::routes; they keep that name.
using accessibility::accessibility_tree_value;
using accessibility::available_sources_for_snapshot;
using accessibility::available_sources_with_native_ax;
using accessibility::cached_accessibility_tree_value;
using accessibility::framework_source;
using accessibility::native_ax_accessibility_tree_value;
using accessibility::push_unique_source;
using accessibility::refresh_accessibility_tree_value;
}  // namespace kelmora::api::routes

#pragma once
// The view hierarchy an app's inspector agent reports, in the shape its UI framework would
// send: built from the device host's accessibility node of the app (host_protocol.hpp; the
// application node with the screen's elements below it).
//   react-native  {"type", "nativeID", "testID", "props": {...}, "layout", "children"} under an
//                 "RCTRootView"
//   flutter       {"widget", "key", "semantics": {"label", "value", "flags", "actions"...}, "rect",
//                 "children"} under a "MaterialApp"
//   swiftui       {"view", "label", "value", "accessibilityIdentifier", "frame", "disabled",
//                 "children"} under a "WindowGroup"
//   tesselweaver  {"component", "id", "text", "value", "testId", "bounds", "enabled", "visible",
//                 "children"} under a "Stage"
//   uikit         the in-app view nodes ("className", "id", "accessibility", "frame",
//                 "frameInScreen", "isHidden", "alpha", "isUserInteractionEnabled", "text",
//                 "title", "placeholder", "control", "viewController", "children") of a
//                 "UIWindow"
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "platform/simapp/agent_settings.hpp"

namespace kelmora::platform::simapp {

struct HierarchyOptions {
  bool include_hidden = false;
  //! Nodes this deep (roots are depth 0) keep no children; none: no limit.
  std::optional<std::uint64_t> max_depth;
};

//! The roots of `application` (a host-protocol application node) in `framework`'s shape.
//! Hidden elements and what they hold are left out unless `include_hidden`.
nlohmann::json framework_roots(Framework framework, const nlohmann::json& application, const HierarchyOptions& options);

}  // namespace kelmora::platform::simapp

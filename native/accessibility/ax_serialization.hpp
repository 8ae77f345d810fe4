#pragma once
// Accessibility nodes from platform elements, and the small readers of serialized nodes that
// the root repairs use. A node is a JSON object with the keys "AXLabel", "AXFrame", "AXValue",
// "AXUniqueId", "type", "role", "title", "help", "role_description", "subrole", "placeholder",
// "enabled", "hidden", "focused", "pid", "frame" and "children" (left out on a leaf of an
// interactive-only snapshot).
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/objc/object.hpp"

namespace kelmora::native::accessibility {

using AXNode = nlohmann::ordered_json;

//! Elements already serialized in one snapshot root, by identity. The set holds them, so an
//! address is never reused by a later element while the set lives.
using ZRPAXVisitedSet = std::set<platform::objc::ObjectRef>;

//! The node of `element` and its subtree down to `max_depth`, or none (no element, too deep,
//! already visited, or dropped by the interactive-only filter).
std::optional<AXNode> ZRPAXSerializeElementWithOptions(const platform::objc::ObjectRef& element,
                                                       std::string_view token, ZRPAXVisitedSet& visited,
                                                       std::size_t depth, std::size_t max_depth,
                                                       bool interactive_only);

//! Sets the token on `translation`, makes it a platform element and serializes that down to
//! `max_depth` without the interactive filter; none without an element.
std::optional<AXNode> ZRPAXSerializeTranslationRoot(const platform::objc::ObjectRef& translator,
                                                    const platform::objc::ObjectRef& translation,
                                                    std::string_view token, std::size_t max_depth);

//! "{{x, y}, {width, height}}" with the shortest number forms.
std::string ZRPAXStringFromRect(const platform::objc::Rect& rect);
//! Finite numbers with width and height above 0.
bool ZRPAXRectIsUsable(const platform::objc::Rect& rect);

//! The first of "AXLabel", "title", "AXValue", "AXUniqueId" that is text not empty after
//! trimming, trimmed; else empty.
std::string ZRPAXSerializedNodeText(const AXNode& node);
//! The node's "frame" when usable; none (the null rectangle) otherwise.
std::optional<platform::objc::Rect> ZRPAXSerializedNodeFrame(const AXNode& node);
//! Writes a usable rectangle into "AXFrame" and "frame"; an unusable one changes nothing.
void ZRPAXSetSerializedNodeFrame(AXNode& node, const platform::objc::Rect& rect);

}  // namespace kelmora::native::accessibility

#pragma once
// The UI automator hierarchy of a running emulator as an accessibility snapshot: the device
// dumps its window hierarchy as XML, every "node" element becomes an accessibility node with the
// view's texts, flags, class and role, and its bounds as a frame in device pixels. XML with a
// document type declaration is refused, so that no entity is ever expanded.
#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <pugixml.hpp>

#include "android/devices.hpp"
#include "error/app_error.hpp"

namespace kelmora::android {

//! The source name of Android snapshots and nodes.
inline constexpr std::string_view kUiAutomatorSource = "android-uiautomator";
//! The deepest a snapshot goes (the roots have depth 0).
inline constexpr std::uint64_t kMaxHierarchyDepth = 80;
inline constexpr int kHierarchyDumpAttempts = 10;
inline constexpr std::chrono::milliseconds kHierarchyRetryPause{250};
//! The device shell line of one dump, given to adb as one argument.
inline constexpr std::string_view kHierarchyDumpCommand =
    "uiautomator dump /sdcard/kelmora_ui.xml >/dev/null && cat /sdcard/kelmora_ui.xml";

//! The XML in a dump's output: from its first "<?xml", else its first "<hierarchy", else all of it.
std::string_view hierarchy_xml_text(std::string_view output);

//! Parses `xml` into `document`; `Native` "Unable to parse UIAutomator XML: {}" when it is not
//! well-formed or holds a document type declaration.
error::AppResult<void> parse_hierarchy_xml(std::string_view xml, pugi::xml_document& document);

//! The frame of a "bounds" text such as "[0,63][1080,210]": x1, y1 and the sizes x2 - x1, y2 - y1
//! (negative ones raised to 0); four zeros unless exactly four numbers are found.
nlohmann::json bounds_frame(std::string_view bounds);

//! The role of a view by its simple class name; a class outside the table is a "scrollView"
//! when scrollable, else a "button" when clickable, else a "view".
std::string_view android_class_role(std::string_view simple_class, bool scrollable, bool clickable);

//! The accessibility node of one "node" element at `depth`, with the nodes of its "node"
//! children while `depth` is below `max_depth`.
nlohmann::json android_node_value(const pugi::xml_node& node, std::uint64_t depth, std::uint64_t max_depth);

//! {"roots", "source", "availableSources"} of a parsed hierarchy: a node per "node" child of the
//! root element, or else one "screen" root covering the display.
nlohmann::json hierarchy_snapshot(const pugi::xml_document& document, std::uint64_t max_depth,
                                  const AndroidDisplayMetrics& metrics);

}  // namespace kelmora::android

#pragma once
// The UI automator dump of what the device shows: the accessibility tree of the UI in front
// (host_protocol.hpp) as window-hierarchy XML, one line:
//   <?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation="R"><node index
//   text resource-id class package content-desc checkable checked clickable enabled focusable
//   focused scrollable long-clickable password selected visible-to-user bounds="[x1,y1][x2,y2]">…
// Bounds are display pixels of the current rotation; classes follow the roles (AXButton
// android.widget.Button, AXStaticText android.widget.TextView, AXTextField
// android.widget.EditText, AXSwitch android.widget.Switch, AXCheckBox android.widget.CheckBox,
// AXImage android.widget.ImageView, AXScrollArea android.widget.ScrollView, AXTable
// androidx.recyclerview.widget.RecyclerView, AXCell android.widget.LinearLayout, AXWebArea
// android.webkit.WebView, AXGroup android.view.ViewGroup, the application
// android.widget.FrameLayout, anything else android.view.View). Hidden elements are kept
// with visible-to-user="false".
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kelmora::platform::tools::android {

//! `root` is the tree reply's application node; `scale` turns points into pixels.
std::string hierarchy_xml(const nlohmann::json& root, double scale, unsigned rotation);

}  // namespace kelmora::platform::tools::android

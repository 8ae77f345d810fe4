#pragma once
// The few AppKit classes the display road touches, as dynamic objects: "NSView" (frame,
// bounds, subviews, superview, window, layer backing, autoresizing mask), "NSWindow"
// (borderless host window: content view and size, the usual appearance setters, order
// front/out, close) and "NSApplication" (`sharedApplication`, `sendAction:to:from:`).
// Everything set is recorded and readable back through the matching getters.
#include "platform/objc/class.hpp"

namespace kelmora::platform::coresim {

//! The "NSView" class (registered on first use); SimulatorKit's views derive from it.
const objc::ClassRef& view_class();
const objc::ClassRef& window_class();
//! Registers NSView, NSWindow, NSApplication and CALayer.
void register_appkit();

}  // namespace kelmora::platform::coresim

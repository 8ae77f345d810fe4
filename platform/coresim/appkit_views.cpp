/*
 * Models views, windows, layers and the application object as dynamic classes whose methods record
 * what is set and hand it back. Each view or window carries a C++ state object as its backing, and
 * methods fetch it from self and lock its mutex while they use it. Views form a tree: parents list
 * their children, children point back weakly, and a window is found by climbing to the content
 * view. The classes are built once on demand, but become available by name only after
 * register_appkit has run.
 */
#include "platform/coresim/appkit_views.hpp"

#include <mutex>

#include "platform/objc/class_registry.hpp"
#include "platform/objc/object.hpp"
#include "text/ascii.hpp"

namespace kelmora::platform::coresim {
namespace {

using objc::Args;
using objc::Object;
using objc::ObjectRef;
using objc::Value;
using Reply = error::Result<Value>;

// State behind one view, guarded by its own mutex. The parent's subviews list holds the child, so
// the links back to the superview and the window are weak; strong ones would form cycles that are
// never freed.
struct ViewState {
  std::mutex mutex;
  objc::Rect frame;
  std::weak_ptr<Object> superview;
  std::weak_ptr<Object> window;  // set on a window's content view only
  objc::Array subviews;
  std::uint64_t autoresizing = 0;
  bool wants_layer = false;
  ObjectRef layer;
};

// State behind one window. It holds its content view, while the view points back weakly. Once
// closed is set, nothing here clears it.
struct WindowState {
  std::mutex mutex;
  objc::Rect frame;
  ObjectRef content_view;
  bool visible = false;
  bool closed = false;
  objc::Dictionary settings;  // every appearance setter, by selector
};

// Returns the view's state, attaching a new one to an object that has none, so callers need no
// null check. NSView's allocation hook calls this too, which gives a view its state before its
// first method runs.
std::shared_ptr<ViewState> view_state(Object& view) {
  auto state = view.backing<ViewState>();
  if (!state) {
    state = std::make_shared<ViewState>();
    view.set_backing(state);
  }
  return state;
}

// Climbs from the view through its superviews until one has a live window link. For a button in a
// panel in a content view, the third step finds the window; a tree not placed in a window gives
// null. Only one view is locked at a time, and the local state pointer keeps the locked mutex
// alive while v moves on to the parent.
ObjectRef window_of(const ObjectRef& view) {
  for (ObjectRef v = view; v;) {
    auto state = view_state(*v);
    std::lock_guard lock(state->mutex);
    if (auto w = state->window.lock()) return w;
    v = state->superview.lock();
  }
  return nullptr;
}

// Unlinks a view from its parent on both sides, or does nothing when it has none. The child's lock
// is released before the parent's is taken, so two calls working on related views cannot wait for
// each other in opposite order.
void detach(const ObjectRef& view) {
  auto state = view_state(*view);
  ObjectRef parent;
  {
    std::lock_guard lock(state->mutex);
    parent = state->superview.lock();
    state->superview.reset();
  }
  if (!parent) return;
  auto parent_state = view_state(*parent);
  std::lock_guard lock(parent_state->mutex);
  std::erase(parent_state->subviews, view);
}

// Built on the first call and shared afterwards. The colour is recorded on the layer object
// itself, as layers have no state struct here.
const objc::ClassRef& layer_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("CALayer");
    c->method("setBackgroundColor:", [](Object& self, const Args& args) -> Reply {
      self.define_value("backgroundColor", args[0]);
      return Value();
    });
    return c;
  }();
  return cls;
}

}  // namespace

// The lambda runs once, at the first call, and later calls return the same class. Since all views
// share these methods, each one looks up its state through self and captures nothing.
const objc::ClassRef& view_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("NSView");
    c->on_alloc([](Object& self) { view_state(self); });
    // An argument that is not a rect leaves the frame at its default and still returns the view,
    // unlike setFrame:, which reports an error.
    c->method("initWithFrame:", [](Object& self, const Args& args) -> Reply {
      if (auto* rect = args[0].get<objc::Rect>()) {
        auto s = view_state(self);
        std::lock_guard lock(s->mutex);
        s->frame = *rect;
      }
      return Value(self.shared_from_this());
    });
    c->method("frame", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->frame);
    });
    c->method("setFrame:", [](Object& self, const Args& args) -> Reply {
      auto* rect = args[0].get<objc::Rect>();
      if (!rect) return error::Error("setFrame: needs a rect");
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      s->frame = *rect;
      return Value();
    });
    c->method("bounds", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      // Bounds are derived from the frame with the origin at zero: a frame at (10, 20) sized 300
      // by 200 has bounds at (0, 0) sized 300 by 200.
      return Value(objc::Rect{{0, 0}, s->frame.size});
    });
    c->method("subviews", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->subviews);
    });
    c->method("superview", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->superview.lock());
    });
    c->method("window", [](Object& self, const Args&) -> Reply { return Value(window_of(self.shared_from_this())); });
    c->method("addSubview:", [](Object& self, const Args& args) -> Reply {
      auto child = args[0].object();
      if (!child) return error::Error("addSubview: needs a view");
      // Detaching first keeps a view in one parent's list at a time. Adding a view again to the
      // same parent therefore moves it to the end of the list and does not duplicate it.
      detach(child);
      {
        auto cs = view_state(*child);
        std::lock_guard lock(cs->mutex);
        cs->superview = self.weak_from_this();
      }
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      s->subviews.push_back(child);
      return Value();
    });
    c->method("removeFromSuperview", [](Object& self, const Args&) -> Reply {
      // shared_from_this keeps the view alive during the call, since detach may drop the last
      // other reference to it.
      detach(self.shared_from_this());
      return Value();
    });
    c->method("setAutoresizingMask:", [](Object& self, const Args& args) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      s->autoresizing = static_cast<std::uint64_t>(args[0].integer().value_or(0));
      return Value();
    });
    c->method("autoresizingMask", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->autoresizing);
    });
    c->method("setWantsLayer:", [](Object& self, const Args& args) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      s->wants_layer = args[0].integer().value_or(0) != 0;
      // The layer is made the first time it is wanted and kept afterwards. Turning the flag off
      // leaves it in place, so on, off, on yields the same layer with its colour.
      if (s->wants_layer && !s->layer) s->layer = layer_class()->alloc();
      return Value();
    });
    c->method("wantsLayer", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->wants_layer);
    });
    c->method("layer", [](Object& self, const Args&) -> Reply {
      auto s = view_state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->layer);
    });
    return c;
  }();
  return cls;
}

const objc::ClassRef& window_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("NSWindow");
    // Same get-or-create step as view_state, for windows. The methods below capture this lambda by
    // value, as they outlive the function that builds the class.
    auto state = [](Object& self) {
      auto s = self.backing<WindowState>();
      if (!s) {
        s = std::make_shared<WindowState>();
        self.set_backing(s);
      }
      return s;
    };
    c->on_alloc([state](Object& self) { state(self); });
    c->method("initWithContentRect:styleMask:backing:defer:", [state](Object& self, const Args& args) -> Reply {
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      if (auto* rect = args[0].get<objc::Rect>()) s->frame = *rect;
      // These arguments go into the same dictionary as the appearance setters, so the "settings"
      // method returns them too.
      s->settings["styleMask"] = args[1];
      s->settings["backing"] = args[2];
      s->settings["defer"] = args[3];
      return Value(self.shared_from_this());
    });
    c->method("contentView", [state](Object& self, const Args&) -> Reply {
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->content_view);
    });
    c->method("setContentView:", [state](Object& self, const Args& args) -> Reply {
      auto view = args[0].object();
      auto s = state(self);
      ObjectRef old;
      {
        std::lock_guard lock(s->mutex);
        // The swap happens under the window's lock, but the views' links are changed after it is
        // released. The old view's link is cleared before the new one's is set, so setting the
        // same content view again still leaves it linked.
        old = std::exchange(s->content_view, view);
      }
      if (old) view_state(*old)->window.reset();
      if (view) {
        auto vs = view_state(*view);
        std::lock_guard lock(vs->mutex);
        vs->window = self.weak_from_this();
      }
      return Value();
    });
    c->method("setContentSize:", [state](Object& self, const Args& args) -> Reply {
      auto* size = args[0].get<objc::Size>();
      if (!size) return error::Error("setContentSize: needs a size");
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      // Only the size changes; the window keeps its origin.
      s->frame.size = *size;
      return Value();
    });
    c->method("frame", [state](Object& self, const Args&) -> Reply {
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->frame);
    });
    for (const char* setter : {"setReleasedWhenClosed:", "setOpaque:", "setBackgroundColor:", "setHasShadow:",
                               "setLevel:", "setCollectionBehavior:", "setIgnoresMouseEvents:"}) {
      // Derives the settings key from the selector: "setHasShadow:" loses "set" and the colon to
      // give "HasShadow", then the first letter is lowered to give "hasShadow". A new entry in the
      // list must have this same shape.
      std::string key = std::string(setter).substr(3);
      key.pop_back();
      key[0] = text::ascii_lower(key[0]);
      c->method(setter, [state, key](Object& self, const Args& args) -> Reply {
        auto s = state(self);
        std::lock_guard lock(s->mutex);
        s->settings[key] = args[0];
        return Value();
      });
    }
    c->method("settings", [state](Object& self, const Args&) -> Reply {
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->settings);
    });
    // Makes the method body for showing or hiding. After close it changes nothing, so ordering a
    // closed window to the front leaves it invisible.
    auto order = [state](bool front) {
      return [state, front](Object& self, const Args&) -> Reply {
        auto s = state(self);
        std::lock_guard lock(s->mutex);
        if (!s->closed) s->visible = front;
        return Value();
      };
    };
    c->method("orderFront:", order(true));
    c->method("orderFrontRegardless", order(true));
    c->method("orderOut:", order(false));
    c->method("close", [state](Object& self, const Args&) -> Reply {
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      s->visible = false;
      s->closed = true;
      return Value();
    });
    c->method("isVisible", [state](Object& self, const Args&) -> Reply {
      auto s = state(self);
      std::lock_guard lock(s->mutex);
      return Value(s->visible);
    });
    return c;
  }();
  return cls;
}

// Makes the classes findable by name. NSApplication has to be registered before sharedApplication
// is called, because that method looks its class up by name and then keeps the one instance for
// the whole process.
void register_appkit() {
  objc::class_registry().add(view_class());
  objc::class_registry().add(window_class());
  objc::class_registry().add(layer_class());
  auto app = objc::Class::create("NSApplication");
  app->class_method("sharedApplication", [](const Args&) -> Reply {
    static const ObjectRef shared = objc::class_registry().lookup("NSApplication")->alloc();
    return Value(shared);
  });
  app->method("sendAction:to:from:", [](Object&, const Args& args) -> Reply {
    auto* action = args[0].get<std::string>();
    auto target = args[1].object();
    // A missing target or one without the method answers NO; no other object is searched for one
    // that responds. Otherwise the answer tells whether the call succeeded, not what the action
    // returned.
    if (!action || !target || !target->responds_to(*action)) return Value(false);
    auto sent = target->invoke(*action, {args[2]});
    return Value(sent.ok());
  });
  objc::class_registry().add(app);
}

}  // namespace kelmora::platform::coresim

// The simulated SimulatorKit: screen adapter host and proxy, screens with their callbacks and
// IOSurfaces, the display, digitizer, chrome and renderable views, the legacy HID client, the
// Indigo builders and the Swift functions (exports in symbols.hpp).
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/coresim/appkit_views.hpp"
#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/faults.hpp"
#include "platform/coresim/framework_classes.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/coresim/queue_object.hpp"
#include "platform/coresim/symbols.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class_registry.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::platform::coresim::detail {

// Declared outside the unnamed namespace because the HID client below calls it before its
// definition at the end; inside, it would name a different function.
std::string fmt_target_refused(std::uint32_t target);

namespace {

using objc::Args;
using objc::Object;
using objc::ObjectRef;
using objc::Value;
using Reply = error::Result<Value>;

// These strings are lookup keys and must match character for character. Registration and the
// export list both use the constants, so the two cannot drift apart.
constexpr const char* kScreenAdapterGetter = "$sSo9SimDeviceC12SimulatorKitE13screenAdapterAC0cdE0CSgvg";
constexpr const char* kScreensGetter = "$s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VAA0cdE0CGvg";
constexpr const char* kConnectScreen =
    "$s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj";

// Returns its argument so that a class can be created, registered and stored in a static in one
// expression.
objc::ClassRef registered(objc::ClassRef cls) {
  objc::class_registry().add(cls);
  return cls;
}

// --- Screens -------------------------------------------------------------------------------

struct ScreenRegistration {
  // The queue on which the three blocks below run. All four values come straight from the register
  // call.
  Value queue;
  Value frame;
  Value surfaces_changed;
  Value properties_changed;
  // Stays 0 until the device has returned a listener id, so a registration that is waiting or
  // still starting has 0 here.
  std::uint64_t listener = 0;
  // Set before the listener is added, which makes a second start for the same registration a
  // no-op.
  bool started = false;
};

// Shared by a screen object and, weakly, by its frame listeners. The mutex guards the
// registrations and the connected flag; udid and screen_id are set before the state is shared and
// then stay fixed.
struct ScreenState {
  std::string udid;
  std::uint32_t screen_id = 0;
  std::mutex mutex;
  std::map<std::string, ScreenRegistration> registrations;
  bool connected = false;  // a renderable view was connected (fallback road)
};

// The object holds the shared surface itself, so its getters answer with the values at the time of
// the call: seed moves on with the surface's sequence, though the object stays the same.
ObjectRef surface_object(const std::shared_ptr<Surface>& surface) {
  static const objc::ClassRef cls = [] {
    auto c = registered(objc::Class::create("IOSurface"));
    // Turns a plain surface getter into a method body. The number is widened to 64 bits, and an
    // object without a surface answers with an empty value.
    auto field = [](auto getter) {
      return [getter](Object& self, const Args&) -> Reply {
        auto s = self.backing<Surface>();
        return s ? Value(static_cast<std::uint64_t>(getter(*s))) : Value();
      };
    };
    c->method("width", field([](Surface& s) { return s.width(); }));
    c->method("height", field([](Surface& s) { return s.height(); }));
    c->method("bytesPerRow", field([](Surface& s) { return s.stride(); }));
    c->method("seed", field([](Surface& s) { return s.sequence(); }));
    c->method("pixelFormat", [](Object&, const Args&) -> Reply { return Value(std::uint64_t{0x42475241}); });  // 'BGRA'
    c->method("name", [](Object& self, const Args&) -> Reply {
      auto s = self.backing<Surface>();
      return s ? Value(s->name()) : Value();
    });
    return c;
  }();
  auto object = cls->alloc();
  object->set_backing(surface);
  return object;
}

// Makes a new object on each call, with an orientation value of 1 that does not depend on the
// device.
ObjectRef properties_object(const std::string& udid) {
  static const objc::ClassRef cls = registered(objc::Class::create("SimulatorKit.SimDisplayProperties"));
  auto object = cls->alloc();
  object->define_value("uiOrientation", std::int64_t{1});
  object->define_value("description", "<SimDisplayProperties " + udid + ">");
  return object;
}

// Starts delivering a registration: the surface first, the properties, then every frame.
void start_registration(const std::shared_ptr<ScreenState>& state, const std::string& uuid) {
  // Connecting comes before the registration is marked started. If the device is not running, the
  // registration therefore stays unstarted and a later connect_screen can pick it up.
  auto connection = connect_device(state->udid);
  if (!connection.ok()) return;
  auto device = *connection;
  ScreenRegistration reg;
  {
    std::lock_guard lock(state->mutex);
    auto found = state->registrations.find(uuid);
    // The test and the mark share one lock, so of two threads starting the same registration just
    // one goes on and adds a listener.
    if (found == state->registrations.end() || found->second.started) return;
    found->second.started = true;
    // Copied so that the blocks can be used after the lock is released, even if the registration
    // is erased meanwhile.
    reg = found->second;
  }
  auto surface = surface_object(device->surface());
  // Both calls sit in one task to keep their order. The task is queued before the frame listener
  // exists, so on a serial queue the client has its surface before the first frame call.
  dispatch_async_to(reg.queue, [reg, surface, udid = state->udid] {
    objc::call_block(reg.surfaces_changed, {Value(surface)});
    objc::call_block(reg.properties_changed, {Value(properties_object(udid))});
  });
  // The device holds the listener, so a strong reference would keep the screen's state alive for
  // as long as the device keeps it.
  std::weak_ptr<ScreenState> weak = state;
  // The registration is looked up again for every frame, not captured: once it is erased, later
  // frames stop here even if the listener is still attached. The frame number is not passed on;
  // the client can read the surface's seed.
  auto listener = device->add_frame_listener([weak, uuid](std::uint64_t) {
    auto s = weak.lock();
    if (!s) return;
    ScreenRegistration current;
    {
      std::lock_guard lock(s->mutex);
      auto found = s->registrations.find(uuid);
      if (found == s->registrations.end()) return;
      current = found->second;
    }
    dispatch_async_to(current.queue, [frame = current.frame] { objc::call_block(frame); });
  });
  std::lock_guard lock(state->mutex);
  // The registration may have been erased while the listener was being added. Unregistering then
  // saw listener 0 and had nothing to remove, so the new listener is taken off here.
  if (auto found = state->registrations.find(uuid); found != state->registrations.end()) {
    found->second.listener = listener;
  } else {
    device->remove_frame_listener(listener);
  }
}

std::shared_ptr<ScreenState> screen_state(Object& screen) { return screen.backing<ScreenState>(); }

const objc::ClassRef& screen_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("SimulatorKit.SimDeviceScreen");
    // The backing is set only after each check has passed, so a failed init leaves a screen that
    // the other methods treat as uninitialized. Screens from the adapter skip this method and get
    // their state directly.
    c->method("initWithDevice:screenID:", [](Object& self, const Args& args) -> Reply {
      std::string udid = udid_of(args[0].object());
      if (udid.empty()) return error::Error("SimDeviceScreen needs a device");
      auto id = args[1].integer();
      if (!id || *id < 0) return error::Error("SimDeviceScreen needs a screen number");
      if (!connect_device(udid).ok()) return error::Error("The device " + udid + " is not booted.");
      auto state = std::make_shared<ScreenState>();
      state->udid = udid;
      state->screen_id = static_cast<std::uint32_t>(*id);
      self.set_backing(state);
      return Value(self.shared_from_this());
    });
    c->method("screenID", [](Object& self, const Args&) -> Reply {
      auto s = screen_state(self);
      return s ? Value(std::uint64_t{s->screen_id}) : Value();
    });
    c->method("registerScreenCallbacksWithUUID:callbackQueue:frameCallback:surfacesChangedCallback:"
              "propertiesChangedCallback:",
              [](Object& self, const Args& args) -> Reply {
                auto state = screen_state(self);
                if (!state) return error::Error("screen is not initialized");
                // The key is the text of the UUID object, so unregistering works with a different
                // object that has the same text.
                std::string uuid = args[0].description();
                // Names only the first five fields; listener and started keep their defaults of 0
                // and false.
                ScreenRegistration reg{args[1], args[2], args[3], args[4]};
                bool start;
                {
                  std::lock_guard lock(state->mutex);
                  state->registrations[uuid] = reg;
                  // Normally frames start at once. With no_direct_frames set they wait for a
                  // renderable view, unless one is connected already. Storing the registration and
                  // reading the flag under one lock means connect_screen either finds this entry
                  // or has set the flag before it.
                  start = state->connected || !faults().no_direct_frames;
                }
                // Called after the lock is released because start_registration takes the same
                // mutex, which is not recursive.
                if (start) start_registration(state, uuid);
                return Value();
              });
    c->method("unregisterScreenCallbacksWithUUID:", [](Object& self, const Args& args) -> Reply {
      auto state = screen_state(self);
      if (!state) return Value();
      // Stays 0 when the registration was never started or is still starting. In the second case
      // start_registration finds the entry gone and removes its own listener.
      std::uint64_t listener = 0;
      {
        std::lock_guard lock(state->mutex);
        auto found = state->registrations.find(args[0].description());
        if (found == state->registrations.end()) return Value();
        listener = found->second.listener;
        // Erased before the listener is removed, so a frame arriving in between finds no
        // registration and calls nothing.
        state->registrations.erase(found);
      }
      if (auto connection = connect_device(state->udid); connection.ok() && listener) {
        (*connection)->remove_frame_listener(listener);
      }
      return Value();
    });
    c->method("description", [](Object& self, const Args&) -> Reply {
      auto s = screen_state(self);
      return Value(s ? "<SimDeviceScreen " + s->udid + " #" + std::to_string(s->screen_id) + ">"
                     : std::string("<SimDeviceScreen>"));
    });
    return registered(c);
  }();
  return cls;
}

// Connects a renderable view to a screen: the fallback road starts that screen's frames.
void connect_screen(const ObjectRef& screen) {
  // Null or uninitialized screens are ignored here; swift_connect has already turned them into
  // errors for its caller.
  auto state = screen ? screen_state(*screen) : nullptr;
  if (!state) return;
  std::vector<std::string> pending;
  {
    std::lock_guard lock(state->mutex);
    // Set even when nothing is waiting, so that registrations made later start directly.
    state->connected = true;
    for (auto& [uuid, reg] : state->registrations) {
      // Only the keys are collected, because starting a registration locks this mutex again.
      // start_registration checks each key afresh, so one erased or started in the meantime does
      // no harm.
      if (!reg.started) pending.push_back(uuid);
    }
  }
  for (const auto& uuid : pending) start_registration(state, uuid);
}

// --- Screen adapter ----------------------------------------------------------------------------

struct AdapterCallbacks {
  // What one register call handed in; connected and will_disconnect each receive a screen number.
  Value queue;
  Value connected;
  Value will_disconnect;
};

// One state is shared by the adapter host and its proxy. The mutex guards everything below it.
struct AdapterState {
  std::string udid;
  std::mutex mutex;
  // Filled on first request and then reused, so callbacks registered on a screen are still there
  // when the screens are asked for again.
  std::map<std::uint32_t, ObjectRef> screens;  // raw screens by number
  std::map<std::string, AdapterCallbacks> callbacks;  // by uuid
  // Watches the device's end while callbacks are registered.
  std::weak_ptr<DeviceConnection> device;
  // 0 means that no watch is in place.
  std::uint64_t close_listener = 0;
};

// The device stopped running: every registration hears that each of its screens goes away.
void screens_will_disconnect(const std::shared_ptr<AdapterState>& state) {
  std::vector<AdapterCallbacks> registered;
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(state->mutex);
    // The watch is spent once the device has ended. Clearing it lets a later registration watch
    // the device anew; the callbacks themselves stay registered.
    state->close_listener = 0;
    state->device.reset();
    for (const auto& [uuid, callbacks] : state->callbacks) registered.push_back(callbacks);
    for (const auto& [id, screen] : state->screens) ids.push_back(id);
  }
  // The screens map is empty if nobody has listed the screens yet; the configured numbers are used
  // instead so that clients still hear of the end.
  if (ids.empty()) ids = faults().screen_ids;
  // Each registration is told about each screen: two registrations and two screens give four
  // calls. They are queued from copies, with the lock released.
  for (const auto& callbacks : registered) {
    for (auto id : ids) {
      dispatch_async_to(callbacks.queue, [will_disconnect = callbacks.will_disconnect, id] {
        objc::call_block(will_disconnect, {Value(std::uint64_t{id})});
      });
    }
  }
}

// Starts watching the device's end for the adapter's registrations (once).
void watch_device_end(const std::shared_ptr<AdapterState>& state) {
  {
    std::lock_guard lock(state->mutex);
    // An early way out that saves connecting. It needs at least one callback, so callers must
    // store theirs before calling.
    if (state->close_listener != 0 || state->callbacks.empty()) return;
  }
  auto connection = connect_device(state->udid);
  if (!connection.ok()) return;
  auto device = *connection;
  std::weak_ptr<AdapterState> weak = state;
  // The adapter's mutex must not be held here: a local device that has already ended runs the
  // listener before this call returns, and the listener takes that mutex.
  auto id = device->add_close_listener([weak] {
    if (auto s = weak.lock()) screens_will_disconnect(s);
  });
  std::lock_guard lock(state->mutex);
  // Checked again because the lock was free while connecting. If another thread has installed a
  // watch, or the last callback has gone, this listener is surplus and is removed.
  if (state->close_listener == 0 && !state->callbacks.empty() && state->device.expired()) {
    state->close_listener = id;
    state->device = device;
  } else {
    device->remove_close_listener(id);
  }
}

const objc::ClassRef& screen_entry_class() {
  static const objc::ClassRef cls = registered(objc::Class::create("SimulatorKit.SimDeviceScreenEntry"));
  return cls;
}

Value adapter_screens(const std::shared_ptr<AdapterState>& state) {
  objc::Dictionary out;
  // One copy of the settings serves the whole call, so the list of numbers cannot change during
  // the loop.
  auto f = faults();
  // A device that is not running has no screens, which is an empty dictionary and not an error.
  if (f.no_screens || !connect_device(state->udid).ok()) return Value(out);
  std::lock_guard lock(state->mutex);
  for (auto id : f.screen_ids) {
    // Indexing adds a null entry for a number seen for the first time, and the branch below fills
    // it. Later calls find the same screen object.
    auto& screen = state->screens[id];
    if (!screen) {
      screen = screen_class()->alloc();
      auto s = std::make_shared<ScreenState>();
      s->udid = state->udid;
      s->screen_id = id;
      screen->set_backing(s);
    }
    // Entries are made anew for each call and only wrap the cached screen, so two lists have
    // different entries but the same screens.
    auto entry = screen_entry_class()->alloc();
    entry->define_value("screen", screen);
    entry->define_value("screenID", std::uint64_t{id});
    // Keys are decimal text, screen 2 being "2"; the register method below converts them back to
    // numbers.
    out.emplace(std::to_string(id), Value(entry));
  }
  return Value(out);
}

const objc::ClassRef& adapter_proxy_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("SimulatorKit.SimDeviceScreenAdapterProxy");
    c->method("registerScreenAdapterCallbacksWithUUID:callbackQueue:screenConnectedCallback:"
              "screenWillDisconnectCallback:",
              [](Object& self, const Args& args) -> Reply {
                auto state = self.backing<AdapterState>();
                if (!state) return error::Error("screen adapter is not attached");
                Value queue = args[1], connected = args[2];
                {
                  std::lock_guard lock(state->mutex);
                  // Stored before watch_device_end, which does nothing while there are no
                  // callbacks. Using a UUID again replaces its earlier callbacks.
                  state->callbacks[args[0].description()] = {queue, connected, args[3]};
                }
                watch_device_end(state);
                auto screens = adapter_screens(state);
                // Screens that exist already are announced as connected, one queued call each.
                // With no screens, or a stopped device, the loop runs zero times and registering
                // still succeeds.
                for (const auto& [key, entry] : *screens.get<objc::Dictionary>()) {
                  dispatch_async_to(queue, [connected, id = std::stoul(key)] {
                    objc::call_block(connected, {Value(std::uint64_t{id})});
                  });
                }
                return Value();
              });
    c->method("unregisterScreenAdapterCallbacksWithUUID:", [](Object& self, const Args& args) -> Reply {
      if (auto state = self.backing<AdapterState>()) {
        std::shared_ptr<DeviceConnection> device;
        std::uint64_t listener = 0;
        {
          std::lock_guard lock(state->mutex);
          state->callbacks.erase(args[0].description());
          // The watch serves all registrations together, so it ends only with the last one. The id
          // is taken out under the lock and removed from the device after it.
          if (state->callbacks.empty()) {
            device = state->device.lock();
            listener = std::exchange(state->close_listener, 0);
            state->device.reset();
          }
        }
        if (device && listener) device->remove_close_listener(listener);
      }
      return Value();
    });
    return registered(c);
  }();
  return cls;
}

const objc::ClassRef& adapter_host_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("SimulatorKit.SimDeviceScreenAdapter");
    c->ivar("_screenAdapter", objc::IvarType::Object);
    return registered(c);
  }();
  return cls;
}

// Gives each device object one adapter, made on first use. An object without a UDID yields an
// empty value, not an error.
Reply swift_screen_adapter(const ObjectRef& self, const Args&) {
  std::string udid = udid_of(self);
  if (udid.empty()) return Value();
  // The variable's own address serves as the key, which is unique in the process.
  static const void* key = &key;
  // Later calls return the stored host, so its screens and callbacks persist between calls.
  if (auto host = self->associated(key); !host.is_none()) return host;
  auto state = std::make_shared<AdapterState>();
  state->udid = udid;
  auto proxy = adapter_proxy_class()->alloc();
  proxy->set_backing(state);
  auto host = adapter_host_class()->alloc();
  // Host and proxy share one state: screens listed through the host are those that callbacks
  // registered on the proxy are told about.
  host->set_backing(state);
  (void)host->set_ivar("_screenAdapter", Value(proxy));
  self->set_associated(key, Value(host));
  return Value(host);
}

// An object without adapter state gives an empty dictionary, the same answer as for a device that
// is not running.
Reply swift_screens(const ObjectRef& self, const Args&) {
  auto state = self ? self->backing<AdapterState>() : nullptr;
  if (!state) return Value(objc::Dictionary{});
  return adapter_screens(state);
}

Reply swift_connect(const ObjectRef& self, const Args& args) {
  if (!self) return error::Error("connect(screen:) needs a renderable view");
  auto screen = args[0].object();
  // Checked before anything is changed, so a wrong argument leaves the view without a new screen
  // value.
  if (!screen || !screen_state(*screen)) return error::Error("connect(screen:) needs a SimDeviceScreen");
  self->define_value("screen", screen);
  connect_screen(screen);
  return Value();
}

// --- HID ------------------------------------------------------------------------------------

void home_press(const std::string& udid) {
  auto connection = connect_device(udid);
  if (!connection.ok()) return;
  // A press is two messages, down (1) and then up (2), because a builder's message carries one
  // record.
  for (std::uint32_t op : {1u, 2u}) {
    auto* message = static_cast<std::uint8_t*>(indigo::hid_arbitrary(0x32, 0x0c, 0x40, op));
    if (!message) return;
    // The builder's memory belongs to the caller. Its 160 bytes (32 before the record and 128 for
    // it) are copied so that the block can be freed before delivery, which may happen later.
    std::vector<std::uint8_t> bytes(message, message + indigo::kFirstRecordOffset + indigo::kRecordSize);
    std::free(message);
    (*connection)->deliver_hid(std::move(bytes), [](std::optional<std::string>) {});
  }
}

// One queue for the whole process, created when the first delayed send needs it; the delayed
// messages of all clients pass through it.
std::shared_ptr<dispatch::SerialQueue> latency_queue() {
  static auto queue = dispatch::SerialQueue::create("org.kelmora.simulated-hid-latency");
  return queue;
}

const objc::ClassRef& hid_client_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("SimulatorKit.SimDeviceLegacyHIDClient");
    // Holds the UDID and no connection. Each send looks the device up again, so a client that
    // outlives its device gets an error in the completion.
    struct ClientBacking {
      std::string udid;
    };
    c->method("initWithDevice:error:", [](Object& self, const Args& args) -> Reply {
      // The two settings give different failures: an error reply, or a raised exception that the
      // caller has to catch. Both come before the device argument is looked at.
      if (auto text = faults().hid_client_error) return error::Error(*text);
      if (faults().hid_client_raises) throw RaisedException{"NSInternalInconsistencyException", "HID client raised"};
      std::string udid = udid_of(args[0].object());
      if (udid.empty()) return error::Error("SimDeviceLegacyHIDClient needs a device");
      if (!connect_device(udid).ok()) return error::Error("Device " + udid + " is not booted.");
      self.set_backing(std::make_shared<ClientBacking>(ClientBacking{udid}));
      return Value(self.shared_from_this());
    });
    // Once the client is initialized, failures are reported through the completion while the
    // method itself returns normally. A caller has to look at the completion to learn how a send
    // went.
    c->method("sendWithMessage:freeWhenDone:completionQueue:completion:", [](Object& self, const Args& args) -> Reply {
      auto backing = self.backing<ClientBacking>();
      auto address = args[0].get<std::uint64_t>();
      bool free_when_done = args[1].integer().value_or(0) != 0;
      Value queue = args[2], completion = args[3];
      // Runs the completion on the given queue, or directly on the current thread if the value
      // holds no queue. Success passes an empty value, failure the error text.
      auto complete = [queue, completion](std::optional<std::string> failure) {
        Value error = failure ? Value(*failure) : Value();
        if (!dispatch_async_to(queue, [completion, error] { objc::call_block(completion, {error}); })) {
          objc::call_block(completion, {error});
        }
      };
      if (!backing) return error::Error("HID client is not initialized");
      if (!address || *address == 0) {
        complete(std::string("The HID message was empty."));
        return Value();
      }
      // The message arrives as a number, so the caller must pass the address of at least 32
      // readable bytes, and of the full size that those bytes announce.
      auto* message = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(*address));
      // The first 32 bytes are enough, as the record size is at 24 and the count at 28. A count of
      // 1 gives 160 bytes, a count of 2 gives 288.
      auto size = indigo::message_size({message, indigo::kFirstRecordOffset});
      std::vector<std::uint8_t> bytes;
      if (size.ok()) {
        bytes.assign(message, message + *size);
        // Fills in the transport's total size at offset 4. It is written to the copy, so a caller
        // that keeps its message finds it unchanged.
        indigo::put_u32(bytes.data() + indigo::kTransportSizeOffset, static_cast<std::uint32_t>(*size));
      }
      // Comes after the copy and before the framing check, so a badly framed message is freed as
      // well. Nothing below may read message again; the block must have come from malloc.
      if (free_when_done) std::free(message);
      if (!size.ok()) {
        complete(size.error().message());
        return Value();
      }
      auto f = faults();
      // Returns without completing, so that callers can be tested against a send that never
      // answers.
      if (f.hid_never_complete) return Value();
      if (f.hid_error) {
        complete(*f.hid_error);
        return Value();
      }
      // Decoded only to find the target. A message that does not decode is still delivered, and
      // the device's verdict reaches the completion.
      auto decoded = indigo::decode(bytes);
      if (decoded.ok()) {
        // Records without a target cannot be refused. If 0x32 is in the refused set, a button
        // message for it completes with "HID target 0x32 refused." and never reaches the device.
        if (auto target = indigo::target_of(decoded->event); target && f.refused_targets.count(*target)) {
          complete(fmt_target_refused(*target));
          return Value();
        }
      }
      auto connection = connect_device(backing->udid);
      if (!connection.ok()) {
        complete(connection.error().message());
        return Value();
      }
      // Holds the device so that it lives through a delay. The bytes are moved out on delivery, so
      // this may run just once.
      auto deliver = [device = *connection, bytes = std::move(bytes), complete]() mutable {
        device->deliver_hid(std::move(bytes), complete);
      };
      if (f.hid_latency.count() > 0) {
        latency_queue()->after(f.hid_latency, std::move(deliver));
      } else {
        deliver();
      }
      return Value();
    });
    return registered(c);
  }();
  return cls;
}

// --- Views ----------------------------------------------------------------------------------

objc::ClassRef view_subclass(const char* name) { return registered(objc::Class::create(name, view_class())); }

ObjectRef make_view(const objc::ClassRef& cls) {
  // The same 1 by 1 frame is used for all views made here; nothing in this function sizes them to
  // a device.
  auto view = cls->alloc();
  (void)view->invoke("initWithFrame:", {Value(objc::Rect{{0, 0}, {1, 1}})});
  return view;
}

// The chrome for a device: a Home input and button for devices with a Home button, a side
// (lock) button for every device.
ObjectRef build_chrome(const DeviceRecord& record) {
  // The chrome classes are created and registered when the first chrome is built, not by
  // register_views, so they cannot be found in the registry before that. Later chromes reuse them.
  static const objc::ClassRef chrome_class = [] {
    auto c = view_subclass("SimulatorKit.SimDeviceChromeView");
    c->ivar("_inputs", objc::IvarType::Array);
    c->ivar("_renderView", objc::IvarType::Object);
    c->ivar("displaySize", objc::IvarType::Size);
    c->ivar("isEnabled", objc::IvarType::UInt8);
    return c;
  }();
  static const objc::ClassRef render_class = [] {
    auto c = view_subclass("SimulatorKit.SimDisplayChromeRenderView");
    c->ivar("displaySize", objc::IvarType::Size);
    return c;
  }();
  static const objc::ClassRef button_class = view_subclass("SimulatorKit.SimChromeButton");
  static const objc::ClassRef input_class = [] {
    auto c = registered(objc::Class::create("SimulatorKit.SimDeviceChromeInput"));
    c->ivar("_button", objc::IvarType::Object);
    c->ivar("input", objc::IvarType::Object);
    return c;
  }();
  static const objc::ClassRef descriptor_class = registered(objc::Class::create("SimulatorKit.SimChromeInputDescriptor"));

  auto chrome = make_view(chrome_class);
  auto render = make_view(render_class);
  (void)chrome->set_ivar("_renderView", Value(render));
  (void)chrome->invoke("addSubview:", {Value(render)});

  // Captures the chrome by reference, which is fine only because it is called within build_chrome.
  // The press action is copied into the button, which lives longer.
  auto add_button = [&](const std::string& title, std::function<void()> press) {
    auto button = make_view(button_class);
    button->define_value("title", title);
    button->define_value("toolTip", title);
    // Defined on the single button, not on its class, so that Lock and Home share a class and act
    // differently.
    button->define(std::string("performClick:"), [press](Object&, const Args&) -> Reply {
      press();
      return Value();
    });
    (void)chrome->invoke("addSubview:", {Value(button)});
    return button;
  };
  // Copied because the press actions outlive the record passed in.
  std::string udid = record.udid;
  add_button("Lock", [udid] {
    // The device is looked up at each press, so the chrome can be built before boot, and a press
    // on a stopped device does nothing.
    auto connection = connect_device(udid);
    if (!connection.ok()) return;
    for (std::uint32_t op : {1u, 2u}) {
      auto* message = static_cast<std::uint8_t*>(indigo::button(3, op, 0x32));
      if (!message) return;
      // The same copy and free as in home_press, done for each of the two messages.
      std::vector<std::uint8_t> bytes(message, message + indigo::kFirstRecordOffset + indigo::kRecordSize);
      std::free(message);
      (*connection)->deliver_hid(std::move(bytes), [](std::optional<std::string>) {});
    }
  });
  // Without a Home button _inputs is left unset here. The Lock button is only a subview and never
  // appears among the inputs.
  if (record.home_button) {
    auto button = add_button("Home Button", [udid] { home_press(udid); });
    auto input = input_class->alloc();
    auto descriptor = descriptor_class->alloc();
    descriptor->define_value("description", std::string("home"));
    (void)input->set_ivar("_button", Value(button));
    (void)input->set_ivar("input", Value(descriptor));
    input->define_value("uuid", "HOME-" + udid);
    // A second way to the same press: clicking the button and sending buttonClicked: to the input
    // both end in home_press.
    input->define(std::string("buttonClicked:"), [udid](Object&, const Args&) -> Reply {
      home_press(udid);
      return Value();
    });
    (void)chrome->set_ivar("_inputs", Value(objc::Array{input}));
  }
  return chrome;
}

void register_views() {
  auto digitizer = view_subclass("SimulatorKit.SimDigitizerInputView");
  digitizer->ivar("delegate", objc::IvarType::Object);
  digitizer->ivar("wakeOnTouchDelegate", objc::IvarType::Object);
  digitizer->ivar("isEnabled", objc::IvarType::UInt8);
  digitizer->ivar("isPaused", objc::IvarType::UInt8);
  digitizer->ivar("isAsleep", objc::IvarType::UInt8);
  digitizer->ivar("scale", objc::IvarType::Double);
  digitizer->ivar("screenInset", objc::IvarType::Blob32);
  auto renderable = view_subclass("SimulatorKit.SimDisplayRenderableView");

  auto display = view_subclass("SimulatorKit.SimDisplayView");
  display->ivar("digitizerView", objc::IvarType::Object);
  display->ivar("chromeView", objc::IvarType::Object);
  display->ivar("device", objc::IvarType::Object);
  display->ivar("_hidClient", objc::IvarType::Object);
  // Gives every new display view its own digitizer and renderable view. The two classes are
  // captured by value because this runs long after register_views has returned.
  display->on_alloc([digitizer, renderable](Object& self) {
    auto d = make_view(digitizer);
    (void)self.set_ivar("digitizerView", Value(d));
    auto r = make_view(renderable);
    self.define_value("renderableView", r);
  });
  display->method("setDevice:", [](Object& self, const Args& args) -> Reply {
    auto device = args[0].object();
    std::string udid = udid_of(device);
    if (udid.empty()) return error::Error("setDevice: needs a device");
    // Needs only a known record, so a device that is not booted can be set. Both checks come
    // before the chrome is built, and a failure leaves the view as it was.
    auto record = find_device(udid);
    if (!record) return error::Error("Unknown device " + udid);
    auto chrome = build_chrome(*record);
    (void)self.set_ivar("chromeView", Value(chrome));
    (void)self.invoke("addSubview:", {Value(chrome)});
    return Value();
  });
}

}  // namespace

void register_simulator_kit() {
  register_views();
  // These four calls matter for their effect: the first call of each function creates its class
  // and registers it.
  adapter_host_class();
  adapter_proxy_class();
  screen_class();
  hid_client_class();
  // The builders are stored as untyped pointers, so whoever looks one up must cast it back to the
  // exact signature. The Swift functions below share one signature and need no cast.
  register_c_symbol("IndigoHIDMessageToCreatePointerService", reinterpret_cast<void*>(&indigo::create_pointer_service));
  register_c_symbol("IndigoHIDMessageToCreateMouseService", reinterpret_cast<void*>(&indigo::create_mouse_service));
  register_c_symbol("IndigoHIDMessageForMouseNSEvent", reinterpret_cast<void*>(&indigo::mouse_event));
  register_c_symbol("IndigoHIDMessageForKeyboardArbitrary", reinterpret_cast<void*>(&indigo::keyboard_arbitrary));
  register_c_symbol("IndigoHIDMessageForButton", reinterpret_cast<void*>(&indigo::button));
  register_c_symbol("IndigoHIDMessageForHIDArbitrary", reinterpret_cast<void*>(&indigo::hid_arbitrary));
  register_c_symbol("IndigoHIDMessageForDigitalCrownEvent", reinterpret_cast<void*>(&indigo::digital_crown));
  register_c_symbol("IndigoHIDMessageForScrollEvent", reinterpret_cast<void*>(&indigo::scroll));
  register_swift_symbol(kScreenAdapterGetter, &swift_screen_adapter);
  register_swift_symbol(kScreensGetter, &swift_screens);
  register_swift_symbol(kConnectScreen, &swift_connect);
}

// Repeats the names registered above by hand, so a builder added or renamed there must be changed
// here too.
std::vector<std::string> simulator_kit_c_exports() {
  return {"IndigoHIDMessageToCreatePointerService", "IndigoHIDMessageToCreateMouseService",
          "IndigoHIDMessageForMouseNSEvent",        "IndigoHIDMessageForKeyboardArbitrary",
          "IndigoHIDMessageForButton",              "IndigoHIDMessageForHIDArbitrary",
          "IndigoHIDMessageForDigitalCrownEvent",   "IndigoHIDMessageForScrollEvent"};
}

std::vector<ExportedSwift> simulator_kit_swift_exports() {
  return {{kScreenAdapterGetter, &swift_screen_adapter}, {kScreensGetter, &swift_screens}, {kConnectScreen, &swift_connect}};
}

std::string fmt_target_refused(std::uint32_t target) {
  // The longest text, with eight hex digits, has 30 characters and fits with its terminator. A
  // target of 0x32 gives "HID target 0x32 refused."
  char text[64];
  std::snprintf(text, sizeof text, "HID target 0x%x refused.", target);
  return text;
}

}  // namespace kelmora::platform::coresim::detail

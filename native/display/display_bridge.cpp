// Display attachment and frame delivery of the display bridge.
#include "native/display/display_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "native/display/bridge_log.hpp"
#include "native/display/hid_delivery.hpp"
#include "native/display/objc_calls.hpp"
#include "platform/coresim/queue_object.hpp"
#include "platform/coresim/surface.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/main_thread.hpp"
#include "platform/objc/block.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::display {

namespace objc = platform::objc;
namespace dispatch = platform::dispatch;
namespace media = platform::media;
using namespace std::chrono_literals;

namespace {

// Only the addresses of these three serve as keys, so each must stay a separate object; their zero
// values are not read.
const char kCallbackQueueKey = 0;
const char kDigitizerDelegateAssociationKey = 0;
const char kDigitizerWakeDelegateAssociationKey = 0;

// Used where no real frame size is known yet: for the plain view made in `attach`, and for the
// host window when a recorded side is below 1.
constexpr DisplaySize kDefaultViewSize{430, 932};

// Waits without starving the main queue. On the main thread it runs that queue in slices of at
// most 50 ms, so blocks posted there make progress during the wait; on another thread it just
// sleeps. A wait of 0.5 s is therefore split into about ten slices.
void VQSpinRunLoop(std::chrono::duration<double> seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (dispatch::main_queue().is_main_thread()) {
      dispatch::main_queue().run_until(std::min(deadline, std::chrono::steady_clock::now() + 50ms));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          50ms, deadline - std::chrono::steady_clock::now()));
    }
  }
}

// Spins in short slices until `done` holds or `limit` has passed.
template <class Done>
void VQSpinRunLoopUntil(std::chrono::duration<double> limit, Done&& done) {
  // `done` is tested before the clock, so a condition that already holds costs no wait, and even a
  // zero limit tests it once. Each miss costs a slice of about 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  while (!done() && std::chrono::steady_clock::now() < deadline) VQSpinRunLoop(10ms);
}

template <class F>
void VQRunOnMainSync(F&& f) {
  dispatch::run_on_main_sync(std::forward<F>(f));
}

// An error with an empty description reads the same as no error, so a message built from it does
// not break off after its colon.
std::string unknown_or(const std::optional<NativeError>& error) {
  return error && !error->description.empty() ? error->description : "unknown error";
}

// A device's UDID text: its UUIDString when it answers that, else its description.
std::string udid_text(const objc::ObjectRef& device) {
  // The reply may be bare text, an object or some other value, and each gets its own conversion. A
  // device that does not answer gives an empty text, which cannot match a non-empty UDID in
  // `attach`.
  auto value = send_if_answered(device, "UDID");
  if (!value) return {};
  if (const auto* text = value->get<std::string>()) return *text;
  if (auto object = value->object()) {
    if (auto uuid = text_property(object, "UUIDString")) return *uuid;
    return object->description();
  }
  return value->description();
}

// Accepts both shapes a device set may return. An array contributes its non-null items; a
// dictionary is walked recursively and its keys are dropped, so two runtimes holding two devices
// and one device give a flat list of three. Another kind of value gives an empty list.
std::vector<objc::ObjectRef> flatten_devices(const objc::Value& collection) {
  std::vector<objc::ObjectRef> out;
  if (const auto* array = collection.get<objc::Array>()) {
    for (const auto& item : *array)
      if (item) out.push_back(item);
  } else if (const auto* dictionary = collection.get<objc::Dictionary>()) {
    for (const auto& [key, value] : *dictionary) {
      auto nested = flatten_devices(value);
      out.insert(out.end(), nested.begin(), nested.end());
    }
  }
  return out;
}

// Adds whatever the object reveals about itself, skipping properties without text. Everything is
// lower-cased because `input_family_of` searches for lower-case words.
void append_metadata(std::vector<std::string>& parts, const objc::ObjectRef& object) {
  for (std::string_view property :
       {"identifier", "name", "platform", "productFamily", "modelIdentifier", "runtimeIdentifier", "deviceTypeIdentifier"}) {
    if (auto text = trimmed(text_property(object, property))) parts.push_back(text::ascii_lower(*text));
  }
}

// Sorts a device into 2 for TV, 1 for watch or 0 for the rest by searching its joined metadata for
// known words. A runtime identifier containing "tvOS-17-0" is lowered to "tvos-17-0" and gives 2.
// The TV words are tested first, so they win if both kinds occur. The result decides whether
// `attach` sends the pointer and mouse warm-up.
int input_family_of(const objc::ObjectRef& device) {
  std::vector<std::string> parts;
  for (std::string_view part : {"runtime", "deviceType"}) {
    if (auto value = send_if_answered(device, part)) append_metadata(parts, value->object());
  }
  // The device's own properties and description count just when runtime and device type gave no
  // text. A phone simulator that somebody named "apple tv test" is thus still judged by its
  // runtime.
  if (parts.empty()) {
    append_metadata(parts, device);
    if (auto text = trimmed(device->description())) parts.push_back(text::ascii_lower(*text));
  }
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return joined.find(w) != std::string::npos; });
  };
  if (has({"tvos", "apple-tv", "apple tv", "appletv"})) return 2;
  if (has({"watchos", "apple-watch", "apple watch"})) return 1;
  return 0;
}

const char* family_word(int family) { return family == 2 ? "tv" : family == 1 ? "watch" : "default"; }

// The class is asked for the initializer before anything is allocated. A missing initializer and
// one that yields no object give the same code 4 error, while a failure raised by the call itself
// keeps its own details.
BridgeResult<objc::ObjectRef> VQInitSimDeviceScreen(const objc::ClassRef& cls, const objc::ObjectRef& device,
                                                    std::uint32_t screen_id) {
  if (!cls || !cls->instances_respond_to("initWithDevice:screenID:"))
    return VQMakeError(4, "SimulatorKit SimDeviceScreen does not expose initWithDevice:screenID: on this runtime.");
  auto screen = cls->alloc();
  auto reply = screen->invoke("initWithDevice:screenID:", {device, std::uint64_t{screen_id}});
  if (!reply.ok()) return VQPlatformError(reply.error());
  if (auto object = reply->object()) return object;
  return VQMakeError(4, "SimulatorKit SimDeviceScreen does not expose initWithDevice:screenID: on this runtime.");
}

// Returns the live screens by numeric ID, or an empty map when the object is null, is not a screen
// adapter by class name, or gives no dictionary. `attach` polls this, so an empty result means
// "not yet" there and is not treated as an error.
std::map<std::uint32_t, objc::ObjectRef> VQReadAdapterScreens(const objc::ObjectRef& object) {
  std::map<std::uint32_t, objc::ObjectRef> out;
  if (!object || object->class_name().find("SimDeviceScreenAdapter") == std::string::npos) return out;
  auto screens = VQCallScreensGetter(object);
  if (!screens) return out;
  const auto* dictionary = screens->get<objc::Dictionary>();
  if (!dictionary) return out;
  for (const auto& [key, value] : *dictionary) {
    // Keys arrive as text. "3" becomes screen 3, while an empty key, "main" or "-1" is skipped,
    // which also keeps `std::stoul` from being handed text it cannot start to convert.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    auto entry = value.object();
    if (!entry) continue;
    objc::ObjectRef screen = entry;
    // An entry may be a wrapper around the screen. The inner object is preferred when there is
    // one, since this is what `attach` later registers its callbacks on.
    if (auto inner = send_if_answered(entry, "screen"); inner && inner->object()) screen = inner->object();
    out[static_cast<std::uint32_t>(std::stoul(key))] = screen;
  }
  return out;
}

// The host's table wins whenever it has entries; the two tables are not merged.
std::map<std::uint32_t, objc::ObjectRef> VQReadAvailableAdapterScreens(const objc::ObjectRef& host,
                                                                       const objc::ObjectRef& adapter) {
  auto screens = VQReadAdapterScreens(host);
  if (screens.empty()) screens = VQReadAdapterScreens(adapter);
  return screens;
}

std::string joined_ids(const std::vector<std::uint32_t>& ids) {
  std::string out = "(";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + ")";
}

// A pixel buffer over the surface's newest frame, pinned for as long as the buffer lives.
std::shared_ptr<media::PixelBuffer> pixel_buffer_over(const std::shared_ptr<platform::coresim::Surface>& surface,
                                                      int* status) {
  *status = 0;
  // Taking the front frame can fail while the surface has no picture. The caller then gets null
  // with a status to log.
  auto front = surface ? surface->lock_front() : std::nullopt;
  if (!front) {
    *status = -6661;  // no picture to wrap yet
    return nullptr;
  }
  // The frame moves into shared ownership so that the release callback below can hold it. That
  // callback has an empty body on purpose: its capture is what keeps the frame pinned until the
  // buffer lets go of the callback.
  auto frame = std::make_shared<platform::coresim::Surface::Frame>(std::move(*front));
  // The byte count is stride times height, not width times pixel size, because rows may carry
  // padding. A stride of 1792 bytes and 10 rows make 17920 bytes, whatever the visible width is.
  auto created = media::PixelBuffer::wrap(const_cast<std::uint8_t*>(frame->pixels()),
                                          static_cast<std::size_t>(frame->stride()) * frame->height(),
                                          static_cast<std::int32_t>(frame->width()), static_cast<std::int32_t>(frame->height()),
                                          frame->stride(), media::kPixelFormatBGRA, [frame] {});
  if (!created.ok()) {
    *status = static_cast<int>(created.error());
    return nullptr;
  }
  return *created;
}

}  // namespace

VQPrivateSimulatorDisplayBridge::VQPrivateSimulatorDisplayBridge(PrivateTag, std::string udid) : udid_(std::move(udid)) {}

VQPrivateSimulatorDisplayBridge::~VQPrivateSimulatorDisplayBridge() {
  // The digitizer's wake-on-touch delegate is a back reference to the display view: drop it so
  // the two views do not keep each other alive.
  if (digitizer_input_view_) {
    // `prepare_display_view` stored the back reference twice, as an instance variable and as an
    // association, so both have to be cleared.
    set_ivar_if_declared(digitizer_input_view_, "wakeOnTouchDelegate", objc::Value());
    digitizer_input_view_->set_associated(&kDigitizerWakeDelegateAssociationKey, objc::Value());
  }
}

// Builds the bridge in an order that matters. The private frameworks must be loaded before
// `attach` looks up their classes, and the object must already be owned by a shared pointer
// because `attach` calls `weak_from_this`. If attaching fails, the half-built bridge is released
// here and the caller gets just the error.
BridgeResult<std::shared_ptr<VQPrivateSimulatorDisplayBridge>> VQPrivateSimulatorDisplayBridge::initWithUDID(
    const std::string& udid, bool attach_display, const std::function<void()>& device_found) {
  if (auto loaded = VQLoadPrivateFrameworks(); !loaded.ok()) return loaded.error();
  auto bridge = std::make_shared<VQPrivateSimulatorDisplayBridge>(PrivateTag{}, udid);
  if (auto attached = bridge->attach(attach_display, device_found); !attached.ok()) return attached.error();
  return bridge;
}

// Works through service context, device, input client and screens in turn, each step relying on
// the one before. Code 2 stands for a context or device set problem, 3 for an unknown device and 4
// for a display problem; a failed input client is logged and passed over. The call blocks its
// thread: the timed display waits can add up to 0.5 + 10 + 0.1 + 1 + 0.25 seconds, nearly 12 in
// all.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::attach(bool attach_display, const std::function<void()>& device_found) {
  // Two queues keep screen callbacks apart from frame delivery. The first guards the picture
  // state; the second runs the delegate's frame handler, so a slow handler does not hold up the
  // next callback.
  callback_queue_ = dispatch::SerialQueue::create("org.tesselweaver.kelmora.private-screen");
  delegate_frame_queue_ = dispatch::SerialQueue::create("org.tesselweaver.kelmora.private-screen.delegate-frame");
  callback_queue_->set_specific(&kCallbackQueueKey, callback_queue_.get());
  update_status("Starting private CoreSimulator attach for " + udid_);

  // Service context.
  auto context_class = VQClassNamed("SimServiceContext");
  if (!context_class) return VQMakeError(2, "CoreSimulator did not expose SimServiceContext in this Xcode runtime.");
  const std::string developer_dir = VQActiveDeveloperDirectory();
  // The shared context is tried first. Its failure is just logged, because the block below can
  // still create a separate context for the same developer directory.
  if (context_class->responds_to("sharedServiceContextForDeveloperDir:error:")) {
    auto shared = context_class->invoke("sharedServiceContextForDeveloperDir:error:", {developer_dir});
    if (shared.ok() && shared->object()) {
      service_context_ = shared->object();
    } else {
      VQLog("sharedServiceContextForDeveloperDir:error: failed for {}: {}", developer_dir,
            shared.ok() ? std::string("unknown error") : shared.error().to_string());
    }
  }
  if (!service_context_) {
    auto instance = context_class->alloc();
    if (!instance->responds_to("initWithDeveloperDir:connectionType:error:"))
      return VQMakeError(2, "CoreSimulator did not expose a supported SimServiceContext initializer.");
    auto created = instance->invoke("initWithDeveloperDir:connectionType:error:", {developer_dir, std::int64_t{0}});
    if (!created.ok()) {
      const auto& failure = created.error();
      // A failure without a message is replaced by one that names the developer directory, so the
      // caller has something to show.
      if (failure.message().empty())
        return VQMakeError(2, "Unable to create a CoreSimulator service context for " + developer_dir + ".");
      return VQPlatformError(failure);
    }
    service_context_ = created->object();
    if (!service_context_)
      return VQMakeError(2, "Unable to create a CoreSimulator service context for " + developer_dir + ".");
  }

  // Device set and device.
  auto set = service_context_->invoke("defaultDeviceSetWithError:");
  if (!set.ok()) return VQPlatformError(set.error());
  auto device_set = set->object();
  if (!device_set) return VQMakeError(2, "Unable to access the default CoreSimulator device set.");
  std::vector<objc::ObjectRef> devices;
  // The full "devices" list is consulted just when "availableDevices" is unanswered or yields
  // nothing.
  if (auto available = send_if_answered(device_set, "availableDevices")) devices = flatten_devices(*available);
  if (devices.empty()) {
    if (auto all = send_if_answered(device_set, "devices")) devices = flatten_devices(*all);
  }
  for (const auto& candidate : devices) {
    // The match is exact, including letter case. `UUIDString` returns upper-case text, so a
    // lower-case UDID would not match it and would end in the code 3 error below.
    if (udid_text(candidate) == udid_) {
      device_ = candidate;
      break;
    }
  }
  if (!device_) return VQMakeError(3, "Unable to locate simulator " + udid_ + " inside the CoreSimulator device set.");
  // Tells the caller that the device exists, before the slower input and display steps. It does
  // not mean that the attach will succeed.
  if (device_found) device_found();

  input_family_ = input_family_of(device_);
  VQLog("Resolved simulator input family for {}: {}", udid_, family_word(input_family_));

  // HID client.
  auto hid_class = VQClassNamed(VQLegacyHIDClientClassName());
  // A missing input client does not end the attach, since frames can be shown without one.
  // `prepare_display_view` then leaves the digitizer unwired.
  if (!hid_class) {
    VQLog("Failed to create private SimulatorKit HID client for {}: {}", udid_,
          "SimulatorKit HID client class was unavailable.");
  } else {
    auto created = hid_class->alloc()->invoke("initWithDevice:error:", {device_});
    if (created.ok() && created->object()) {
      hid_client_ = created->object();
    } else {
      VQLog("Failed to create private SimulatorKit HID client for {}: {}", udid_,
            created.ok() ? std::string("unknown error") : created.error().to_string());
    }
  }
  if (hid_client_) {
    VQLog("Created private SimulatorKit HID client for {}", udid_);
    // The warm-up messages are sent just for family 0; TV and watch simulators skip them.
    if (input_family_ != 0) {
      VQLog("Skipping pointer/mouse HID warm-up for {} simulator {}", family_word(input_family_), udid_);
    } else {
      // Each builder is optional and each send may fail without stopping the attach. If both sends
      // fail, the second error is the one logged.
      std::optional<NativeError> last_failure;
      for (const char* builder_name : {"IndigoHIDMessageToCreatePointerService", "IndigoHIDMessageToCreateMouseService"}) {
        auto builder = VQLookupBuilder<void* (*)()>(builder_name);
        if (!builder) continue;
        void* message = builder();
        if (!message) continue;
        // The short pause that follows separates the two service messages and also gives time
        // after the last one.
        if (auto sent = VQSendHIDMessage(hid_client_, message, true); !sent.ok()) last_failure = sent.error();
        std::this_thread::sleep_for(20ms);
      }
      if (last_failure) VQLog("Indigo HID service warm-up reported: {}", unknown_or(last_failure));
    }
  }

  // The input-only mode stops here, before a screen, view or callback exists. `displaySize` then
  // reports 1 by 1, and `isDisplayReady` stays false because no picture arrives.
  if (!attach_display) {
    display_pixel_size_ = {1, 1};
    update_status("Private HID ready");
    return {};
  }

  // Screen adapter host.
  auto host_getter = VQResolveSwiftSymbol("$sSo9SimDeviceC12SimulatorKitE13screenAdapter", "vg",
                                          "SimDevice.screenAdapter.getter (SimulatorKit extension)");
  // `VQCallSwift` returns an optional around a result, so both layers are checked before the
  // object is taken.
  if (host_getter) {
    if (auto host = VQCallSwift(host_getter, device_); host && host->ok()) screen_adapter_host_ = (*host)->object();
  }
  if (!screen_adapter_host_) {
    VQLog("Failed to resolve SimulatorKit screen adapter host for {}", udid_);
    return VQMakeError(4, "CoreSimulator did not expose a SimulatorKit screen adapter.");
  }

  auto screen_class = VQClassNamed("SimulatorKit.SimDeviceScreen");
  if (!screen_class) return VQMakeError(4, "SimulatorKit did not expose SimDeviceScreen.");
  // Screen 0 is wrapped before the live screens are known. Failure here is just logged, because
  // the screen that matters is chosen further down.
  if (auto bootstrap = VQInitSimDeviceScreen(screen_class, device_, 0); bootstrap.ok()) {
    bootstrap_screen_ = *bootstrap;
    VQLog("Initialized bootstrap SimDeviceScreen for {}", udid_);
  } else {
    VQLog("Failed to initialize bootstrap SimDeviceScreen for {}: {}", udid_, bootstrap.error().localized_description());
  }

  update_status("Waiting for CoreSimulator screen adapter");
  // The wait ends as soon as the host exposes its adapter proxy.
  VQSpinRunLoopUntil(0.5s, [this] { return ivar_object(screen_adapter_host_, "_screenAdapter") != nullptr; });

  // Read again after the wait, which may have ended by its time limit and not by the adapter
  // appearing.
  screen_adapter_ = ivar_object(screen_adapter_host_, "_screenAdapter");
  if (!screen_adapter_) {
    VQLog("SimulatorKit screen adapter host did not expose _screenAdapter for {}; host class={}", udid_,
          screen_adapter_host_->class_name());
    return VQMakeError(4, "CoreSimulator did not provide a headless screen adapter proxy.");
  }

  // The callbacks hold the bridge weakly. A strong capture would let the registration itself keep
  // the bridge alive, so its destructor might not run; with a weak one, a callback that arrives
  // late finds nothing to lock and does nothing.
  std::weak_ptr<VQPrivateSimulatorDisplayBridge> weak = weak_from_this();
  // Kept as a member because `disconnect` must pass the same UUID to withdraw this registration.
  screen_adapter_callback_uuid_ = new_uuid_text();
  (void)send_if_answered(
      screen_adapter_,
      "registerScreenAdapterCallbacksWithUUID:callbackQueue:screenConnectedCallback:screenWillDisconnectCallback:",
      {*screen_adapter_callback_uuid_, platform::coresim::queue_object(callback_queue_),
       objc::make_block([weak](const objc::Args&) {
         if (auto self = weak.lock()) self->update_status("CoreSimulator screen proxy connected");
       }),
       objc::make_block([weak](const objc::Args& args) {
         auto self = weak.lock();
         if (!self) return;
         // A call without an argument, or with one that is not an integer, becomes "no ID", which
         // `on_screen_will_disconnect` takes to mean the active screen.
         const auto id = args.size() == 0 ? std::nullopt : args[0].integer();
         self->on_screen_will_disconnect(id ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*id)) : std::nullopt);
       })});

  update_status("Waiting for headless simulator screens");
  auto screens = VQReadAvailableAdapterScreens(screen_adapter_host_, screen_adapter_);
  // The table was read once already, so screens that are present cost no wait. Otherwise it is
  // read again about every 0.1 s for up to 10 s; `VQSpinRunLoop` lets main queue work proceed
  // between reads when this runs on the main thread.
  const auto screens_deadline = std::chrono::steady_clock::now() + 10s;
  while (screens.empty() && std::chrono::steady_clock::now() < screens_deadline) {
    VQSpinRunLoop(0.1s);
    screens = VQReadAvailableAdapterScreens(screen_adapter_host_, screen_adapter_);
  }
  if (screens.empty()) {
    VQLog("SimulatorKit screen adapter exposed no live screens for {}", udid_);
    return VQMakeError(4, "The CoreSimulator screen adapter did not expose any live screens.");
  }
  std::vector<std::uint32_t> ids;
  for (const auto& [id, screen] : screens) ids.push_back(id);
  // The IDs come from an ordered map, so this picks the lowest non-zero one: screens 0, 1 and 2
  // select 1, while screen 0 alone selects 0. `ids.front()` is valid because an empty table has
  // already returned an error.
  auto selected = std::find_if(ids.begin(), ids.end(), [](std::uint32_t id) { return id != 0; });
  active_screen_id_ = selected != ids.end() ? *selected : ids.front();
  VQLog("Discovered headless screens {}; selecting {}", joined_ids(ids), active_screen_id_);
  raw_screen_ = screens[active_screen_id_];

  // Two handles to the selected screen are kept. `raw_screen_` comes from the adapter and takes
  // the callbacks; `active_screen_` is a newly built wrapper that the fallback display connects
  // to. If the wrapper cannot be built, the raw screen fills both roles.
  if (auto active = VQInitSimDeviceScreen(screen_class, device_, active_screen_id_); active.ok()) {
    active_screen_ = *active;
  } else {
    VQLog("Failed to initialize active SimDeviceScreen {} for {}: {}", active_screen_id_, udid_,
          active.error().localized_description());
    active_screen_ = raw_screen_;
  }

  VQLogRuntimeShape(active_screen_, "activeScreen");
  VQLogRuntimeShape(raw_screen_, "rawScreen");
  VQLogRuntimeShape(device_, "device");
  constexpr std::string_view kRegisterScreen =
      "registerScreenCallbacksWithUUID:callbackQueue:frameCallback:surfacesChangedCallback:propertiesChangedCallback:";
  // The wait ends once the selected screen takes display callbacks.
  VQSpinRunLoopUntil(0.1s, [this, kRegisterScreen] { return answers(raw_screen_, kRegisterScreen); });

  // AppKit views belong to the main thread, hence the synchronous hop. Preparing the view before
  // the screen callbacks are registered lets the first reported surface size reach it.
  if (VQClassNamed("SimulatorKit.SimDisplayView")) {
    VQRunOnMainSync([this] { prepare_display_view(); });
  } else {
    VQLog("SimulatorKit display view class was unavailable.");
  }

  // Checked again because the short wait above may have timed out. Without these callbacks no
  // direct frame can arrive, so this ends the attach, whereas a missing display view class does
  // not.
  if (!answers(raw_screen_, kRegisterScreen)) {
    VQLog("Selected CoreSimulator screen did not expose callbacks for {}; rawScreen={} class={}", udid_,
          raw_screen_ ? raw_screen_->description() : std::string("(nil)"),
          raw_screen_ ? raw_screen_->class_name() : std::string("(nil)"));
    return VQMakeError(4, "The selected CoreSimulator screen did not expose display callbacks.");
  }
  // Besides serving `disconnect`, a set value marks that screen callbacks were requested;
  // `on_screen_will_disconnect` ignores a loss before that point.
  screen_callback_uuid_ = new_uuid_text();
  (void)raw_screen_->invoke(
      kRegisterScreen,
      {*screen_callback_uuid_, platform::coresim::queue_object(callback_queue_), objc::make_block([weak](const objc::Args&) {
         if (auto self = weak.lock()) self->on_frame();
       }),
       objc::make_block([weak](const objc::Args& args) {
         if (auto self = weak.lock()) self->on_surfaces_changed(args[0]);
       }),
       objc::make_block([weak](const objc::Args& args) {
         if (auto self = weak.lock()) self->on_properties_changed(args[0]);
       })});

  // Without the SimulatorKit view, a plain layer-backed view takes its place, so later steps still
  // have a view to size and mount.
  if (!display_view_) {
    VQRunOnMainSync([this] {
      if (auto view_class = VQClassNamed("NSView")) {
        auto view = view_class->alloc();
        auto made = view->invoke("initWithFrame:", {objc::Rect{{0, 0}, {kDefaultViewSize.width, kDefaultViewSize.height}}});
        // An Objective-C initializer may return a different object from the one allocated, so its
        // result is preferred and the allocated one is kept just as a last resort.
        display_view_ = made.ok() && made->object() ? made->object() : view;
        (void)send_if_answered(display_view_, "setWantsLayer:", {true});
      }
    });
  }

  update_status("Waiting for direct CoreSimulator IOSurface callback");
  VQSpinRunLoopUntil(1s, [this] { return isDisplayReady(); });
  // Decided once and reused by the last wait. When true, that wait's condition stays false and the
  // full 0.25 s passes; when false, a picture is already there and the wait normally ends at once.
  const bool fallback_requested = !isDisplayReady();
  if (!fallback_requested) {
    VQLog("Using direct CoreSimulator screen callbacks without activating SimulatorKit fallback display.");
  } else {
    update_status("Direct CoreSimulator frames unavailable; attaching SimulatorKit fallback display");
    activateDisplayIfNeeded();
  }
  // The fallback display settles for a moment; direct screen frames are already flowing.
  VQSpinRunLoopUntil(0.25s, [this, fallback_requested] { return !fallback_requested && isDisplayReady(); });
  // Success means that the callbacks are registered, not that a picture has arrived.
  // `isDisplayReady` answers the latter.
  return {};
}

// Runs on the main thread. Creates the SimulatorKit view at 1 by 1, since the real size comes
// later through `propagate_size_on_main` or the host window, and gives it the device. Touch input
// is wired up just when both a digitizer view and an input client exist; otherwise the view is
// still usable for display.
void VQPrivateSimulatorDisplayBridge::prepare_display_view() {
  auto view_class = VQClassNamed("SimulatorKit.SimDisplayView");
  if (!view_class) return;
  auto view = view_class->alloc();
  auto made = view->invoke("initWithFrame:", {objc::Rect{{0, 0}, {1, 1}}});
  display_view_ = made.ok() && made->object() ? made->object() : view;
  auto digitizer = ivar_object(display_view_, "digitizerView");
  // The device is handed over twice, through the instance variable and through the setter, because
  // either may be lacking on a given runtime.
  set_ivar_if_declared(display_view_, "device", device_);
  (void)send_if_answered(display_view_, "setDevice:", {device_});
  if (digitizer && hid_client_) {
    set_ivar_if_declared(display_view_, "_hidClient", hid_client_);
    // Both delegates are stored as associations and again as instance variables. The wake delegate
    // points back at the display view that owns the digitizer, which is the loop the destructor
    // breaks.
    digitizer->set_associated(&kDigitizerDelegateAssociationKey, hid_client_);
    digitizer->set_associated(&kDigitizerWakeDelegateAssociationKey, display_view_);
    set_ivar_if_declared(digitizer, "delegate", hid_client_);
    set_ivar_if_declared(digitizer, "wakeOnTouchDelegate", display_view_);
    // The digitizer is put into its working state by writing its variables directly. Each write
    // takes effect just where the class declares that name.
    set_ivar_if_declared(digitizer, "isEnabled", std::uint64_t{1});
    set_ivar_if_declared(digitizer, "isPaused", std::uint64_t{0});
    set_ivar_if_declared(digitizer, "isAsleep", std::uint64_t{0});
    set_ivar_if_declared(digitizer, "scale", 1.0);
    set_ivar_if_declared(digitizer, "screenInset", objc::Bytes(32, 0));
    // Recorded after the wiring is complete, so a set pointer tells the destructor that there is a
    // back reference to clear.
    digitizer_input_view_ = digitizer;
    digitizer_input_ready_ = true;
    VQLog("Prepared SimDisplayView digitizer bridge for {}", udid_);
  }
}

// --- Callbacks (on the callback queue) ---------------------------------------------------------

void VQPrivateSimulatorDisplayBridge::on_surfaces_changed(const objc::Value& surface_value) {
  // A new surface replaces the current picture and its size. The incoming value is first checked
  // for a usable surface behind it; otherwise the status changes and the earlier picture stays in
  // place.
  auto surface_object = surface_value.object();
  auto surface = surface_object ? surface_object->backing<platform::coresim::Surface>() : nullptr;
  if (!surface) {
    update_status("Headless screen surfaced an unsupported IOSurface");
    return;
  }
  int status = 0;
  auto buffer = pixel_buffer_over(surface, &status);
  if (!buffer) {
    VQLog("CVPixelBufferCreateWithIOSurface failed: {}", status);
    update_status("Headless screen surfaced an unsupported IOSurface");
    return;
  }
  // Surface and buffer are stored together, and just after the wrap has succeeded. `on_frame`
  // depends on this pairing when it takes newer frames from the same surface.
  surface_ = surface;
  latest_pixel_buffer_ = buffer;
  const DisplaySize size{static_cast<double>(buffer->width()), static_cast<double>(buffer->height())};
  display_pixel_size_ = size;
  // A square or unsized picture says nothing about orientation, so it leaves the rotation alone.
  // 2556 by 1179 differs by far more than 1 and is checked.
  if (size.width != 0 && size.height != 0 && std::fabs(size.width - size.height) >= 1) correct_orientation_parity(size);
  notify_delegate_of_frame(buffer);
  // Views must be resized on the main thread. If this already is the main thread the resize
  // happens at once, otherwise it is posted and skipped should the bridge be gone by then.
  std::weak_ptr<VQPrivateSimulatorDisplayBridge> weak = weak_from_this();
  auto propagate = [weak, size] {
    if (auto self = weak.lock()) self->propagate_size_on_main(size);
  };
  if (dispatch::main_queue().is_main_thread()) {
    propagate();
  } else {
    dispatch::main_queue().async(propagate);
  }
  // Set after the buffer is stored, so the delegate is told "ready" together with this text, for
  // example "Private display ready (1179x2556)".
  update_status("Private display ready (" + std::to_string(buffer->width()) + "x" + std::to_string(buffer->height()) + ")");
}

// The frame callback carries no picture, just the news that the surface has changed. Calls before
// the first surface, or after the picture was dropped, are ignored.
void VQPrivateSimulatorDisplayBridge::on_frame() {
  if (!latest_pixel_buffer_) return;
  if (!has_logged_first_frame_) {
    has_logged_first_frame_ = true;
    update_status("Receiving headless screen frames");
  }
  // The surface holds the new picture: lend its newest frame.
  int status = 0;
  // If the newest frame cannot be wrapped, the previous buffer stays and is delivered again, so
  // the delegate still hears of the frame.
  if (auto buffer = pixel_buffer_over(surface_, &status)) latest_pixel_buffer_ = buffer;
  notify_delegate_of_frame(latest_pixel_buffer_);
}

// On the callback queue. The selected screen going away ends the display for good: the last
// picture is dropped (it shows a device that no longer runs) and the delegate hears of it once.
void VQPrivateSimulatorDisplayBridge::on_screen_will_disconnect(std::optional<std::uint32_t> screen_id) {
  // With screen 1 active, a notice for screen 2 changes just the status. A notice for screen 1, or
  // one without an ID, drops the picture, and a repeat of it is stopped by `display_lost_`. Before
  // the screen callbacks were requested, no notice counts as a loss.
  const bool ours = screen_callback_uuid_ && (!screen_id || *screen_id == active_screen_id_) && !display_lost_;
  if (ours) {
    display_lost_ = true;
    latest_pixel_buffer_.reset();
    pending_delegate_pixel_buffer_.reset();
    surface_.reset();
    VQLog("Headless screen {} of {} disconnected", active_screen_id_, udid_);
  }
  // Comes after the buffers are cleared, so the status goes out with "not ready".
  update_status("CoreSimulator screen proxy disconnected");
  if (!ours) return;
  // This call is made directly on the callback queue, while the status text travels through the
  // main queue, so the delegate must not rely on their order.
  if (auto delegate = delegate_.lock()) delegate->didLoseDisplay(*this);
}

// The properties are just logged. A reported orientation does not alter the stored rotation, which
// is corrected from the picture's shape instead.
void VQPrivateSimulatorDisplayBridge::on_properties_changed(const objc::Value& properties) {
  auto object = properties.object();
  VQLog("Headless screen properties updated: class={}", object ? object->class_name() : std::string("(nil)"));
  if (auto orientation = send_if_answered(object, "uiOrientation"))
    VQLog("Headless screen uiOrientation={}", orientation->integer().value_or(0));
  update_status("Headless screen properties updated");
}

// Makes the stored rotation agree with the picture's shape: an even number of quarter turns means
// portrait, an odd one landscape. A stored 180 with a landscape picture becomes 90, and 270 with a
// portrait one becomes 0. A matching value is kept, so 270 stays 270 in landscape.
void VQPrivateSimulatorDisplayBridge::correct_orientation_parity(DisplaySize size) {
  double angle = std::fmod(device_rotation_degrees_, 360.0);
  // `std::fmod` keeps the sign: -90 stays -90 and becomes 270 here, which is three quarter turns.
  // Without this step, q would be -1 and the test for a remainder of 1 would miss it.
  if (angle < 0) angle += 360.0;
  const long q = std::lround(angle / 90.0);
  const bool landscape = size.width > size.height;
  if (landscape && q % 2 == 0) device_rotation_degrees_ = 90;
  if (!landscape && q % 2 == 1) device_rotation_degrees_ = 0;
}

// Gives the picture's pixel size to the whole view chain: host window and its view, display view,
// chrome view, render view and digitizer. Pixels are used directly as view units, so 1179 by 2556
// pixels make a frame of that size. Must run on the main thread.
void VQPrivateSimulatorDisplayBridge::propagate_size_on_main(DisplaySize size) {
  const objc::Rect frame{{0, 0}, {size.width, size.height}};
  if (headless_host_window_) {
    (void)send_if_answered(headless_host_window_, "setContentSize:", {objc::Size{size.width, size.height}});
    (void)send_if_answered(headless_host_view_, "setFrame:", {frame});
  }
  if (display_view_ && size.width > 0 && size.height > 0) {
    (void)send_if_answered(display_view_, "setFrame:", {frame});
    if (auto chrome = ivar_object(display_view_, "chromeView")) {
      (void)send_if_answered(chrome, "setFrame:", {frame});
      set_ivar_if_declared(chrome, "displaySize", objc::Size{size.width, size.height});
      // The render view is reached through the chrome view, so it can be sized just when that one
      // was found.
      if (auto render = ivar_object(chrome, "_renderView")) {
        (void)send_if_answered(render, "setFrame:", {frame});
        set_ivar_if_declared(render, "displaySize", objc::Size{size.width, size.height});
      }
    }
  }
  (void)send_if_answered(digitizer_input_view_, "setFrame:", {frame});
}

// --- Fallback display ---------------------------------------------------------------------------

void VQPrivateSimulatorDisplayBridge::activateDisplayIfNeeded() {
  // Tested twice. The first test spares a trip to the main thread; the second, made there, catches
  // an activation that went through in the meantime. Both flags are changed on the main thread, so
  // two callers cannot both pass it.
  auto eligible = [this] { return !has_activated_display_ && !is_activating_display_ && display_view_ && active_screen_; };
  if (!eligible()) return;
  VQRunOnMainSync([this, eligible] {
    if (!eligible()) return;
    auto window_of = [this] {
      auto w = send_if_answered(display_view_, "window");
      return w ? w->object() : nullptr;
    };
    // The display view has to sit in a window before it can be connected. One that already has a
    // window is left where it is.
    if (!window_of()) {
      DisplaySize size = display_pixel_size_;
      if (size.width < 1 || size.height < 1) size = kDefaultViewSize;
      const objc::Rect bounds{{0, 0}, {size.width, size.height}};
      // A host window left from an earlier attempt is resized and reused. Otherwise a new one is
      // placed far off screen at -10000, -10000 and set to ignore the mouse.
      if (headless_host_window_) {
        (void)send_if_answered(headless_host_window_, "setContentSize:", {objc::Size{size.width, size.height}});
        (void)send_if_answered(headless_host_view_, "setFrame:", {bounds});
      } else if (auto window_class = VQClassNamed("NSWindow")) {
        auto window = window_class->alloc();
        auto made = window->invoke("initWithContentRect:styleMask:backing:defer:",
                                   {objc::Rect{{-10000, -10000}, {size.width, size.height}}, std::uint64_t{0},
                                    std::uint64_t{2}, false});
        headless_host_window_ = made.ok() && made->object() ? made->object() : window;
        (void)send_if_answered(headless_host_window_, "setReleasedWhenClosed:", {false});
        (void)send_if_answered(headless_host_window_, "setOpaque:", {false});
        (void)send_if_answered(headless_host_window_, "setBackgroundColor:", {std::string("clearColor")});
        (void)send_if_answered(headless_host_window_, "setHasShadow:", {false});
        (void)send_if_answered(headless_host_window_, "setLevel:", {std::int64_t{0}});
        (void)send_if_answered(headless_host_window_, "setCollectionBehavior:", {std::uint64_t{65}});
        (void)send_if_answered(headless_host_window_, "setIgnoresMouseEvents:", {true});
        if (auto view_class = VQClassNamed("NSView")) {
          auto view = view_class->alloc();
          auto made_view = view->invoke("initWithFrame:", {bounds});
          headless_host_view_ = made_view.ok() && made_view->object() ? made_view->object() : view;
          (void)send_if_answered(headless_host_view_, "setWantsLayer:", {true});
          (void)send_if_answered(headless_host_window_, "setContentView:", {headless_host_view_});
        }
      }
      auto superview = send_if_answered(display_view_, "superview");
      // The view is moved just when it is not already inside the host view, so a repeated attempt
      // does not detach and add it again.
      if (headless_host_view_ && (!superview || superview->object() != headless_host_view_)) {
        (void)send_if_answered(display_view_, "removeFromSuperview");
        // The host view's own bounds are preferred, with the size computed above as the
        // substitute.
        auto host_bounds = send_if_answered(headless_host_view_, "bounds");
        (void)send_if_answered(display_view_, "setFrame:", {host_bounds ? *host_bounds : objc::Value(bounds)});
        (void)send_if_answered(display_view_, "setAutoresizingMask:", {std::uint64_t{18}});
        (void)send_if_answered(headless_host_view_, "addSubview:", {display_view_});
      }
      (void)send_if_answered(headless_host_window_, "orderFront:", {objc::Value()});
      VQLog("Mounted private SimulatorKit display into headless host window.");
    }
    // Mounting may not have worked. Returning before either flag is set leaves the bridge
    // eligible, so a later call can try again.
    if (!window_of()) {
      update_status("Waiting for private display host window");
      return;
    }
    // Blocks a second activation until the outcome is known. A failure clears it, so another
    // attempt is possible; success sets `has_activated_display_`, which rules out further ones.
    is_activating_display_ = true;
    update_status("Attaching private SimulatorKit display");
    std::optional<NativeError> failure;
    auto renderable = send_if_answered(display_view_, "renderableView");
    if (renderable && renderable->object()) {
      auto connect = VQResolveSwiftSymbol("$s12SimulatorKit24SimDisplayRenderableViewC7connect", "FTj",
                                          "SimDisplayRenderableView.connect(screen:)");
      // Three outcomes are told apart: no value means that no call took place, a value holding an
      // error means that the call failed, and the rest is success.
      std::optional<error::Result<objc::Value>> connected;
      if (connect) connected = VQCallSwift(connect, renderable->object(), {active_screen_});
      if (!connected) {
        failure = VQMakeError(4, "Failed to locate SimulatorKit renderableView.connect(screen:).");
      } else if (!connected->ok()) {
        failure = VQPlatformError(connected->error());
      } else {
        VQLog("Activated private renderableView.connect(screen:) without SimDisplayView.connect(screen:inputs:).");
      }
    } else {
      failure = VQMakeError(4, "SimulatorKit did not expose a renderable view for the private display.");
    }
    if (failure) {
      is_activating_display_ = false;
      update_status("Private SimulatorKit attach failed: " + unknown_or(failure));
      VQLog("Private SimulatorKit display activation failed: {}", unknown_or(failure));
      return;
    }
    has_activated_display_ = true;
    is_activating_display_ = false;
    update_status("Private SimulatorKit display attached");
    VQLog("Activated SimulatorKit private display attach for screen {}", active_screen_id_);
    // The follow-up runs 150 ms later on the main queue, after the view has had time to build its
    // chrome. The weak pointer lets the bridge be released during that delay.
    std::weak_ptr<VQPrivateSimulatorDisplayBridge> weak = weak_from_this();
    dispatch::main_queue().after(std::chrono::steady_clock::now() + 150ms, [weak] {
      if (auto self = weak.lock()) self->post_attach_step();
    });
  });
}

// Enables the chrome view and logs what it offers. The rest is diagnostic output: it changes no
// bridge state itself.
void VQPrivateSimulatorDisplayBridge::post_attach_step() {
  auto chrome = ivar_object(display_view_, "chromeView");
  set_ivar_if_declared(chrome, "isEnabled", std::uint64_t{1});
  VQLogRuntimeShape(chrome, "chromeView");
  VQLogRuntimeShape(ivar_object(chrome, "_renderView"), "chromeRenderView");
  auto joined = [](const std::vector<std::string>& parts) {
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
    return out + ")";
  };
  if (!display_view_) {
    VQLog("SimulatorKit chrome inputs: {}", "displayView is nil");
    VQLog("SimulatorKit button-like controls: {}", "displayView is nil");
  } else {
    std::vector<std::string> inputs, controls;
    // The conditional picks the list to append to. An identifier starting with "button:", such as
    // "button:home", goes to the controls and the others go to the inputs.
    for (const auto& button : availableChromeButtons())
      (button.identifier.rfind("button:", 0) == 0 ? controls : inputs).push_back(button.summary);
    VQLog("SimulatorKit chrome inputs: {}", joined(inputs));
    VQLog("SimulatorKit button-like controls: {}", joined(controls));
  }
  std::vector<std::string> all;
  for (const auto& button : availableChromeButtons()) all.push_back(button.summary);
  VQLog("Post-attach SimulatorKit chrome buttons: {}", joined(all));
}

// --- Status and frames --------------------------------------------------------------------------

void VQPrivateSimulatorDisplayBridge::update_status(const std::string& status) {
  {
    // The lock covers just the comparison and the store; logging and notifying follow after its
    // release, so neither runs with the mutex held. Setting the current text again is dropped, so
    // repeated callbacks do not fill the log.
    std::lock_guard lock(status_mutex_);
    if (status == display_status_value_) return;
    display_status_value_ = status;
  }
  VQLogLine(status);
  notify_delegate_of_status(status, latest_pixel_buffer_ != nullptr);
}

void VQPrivateSimulatorDisplayBridge::notify_delegate_of_status(const std::string& status, bool is_ready) {
  // Status changes reach the delegate on the main queue. The posted block holds the delegate
  // strongly, so it lives until it is told, but the bridge weakly, so a pending status does not
  // prolong the bridge's life.
  auto delegate = delegate_.lock();
  if (!delegate) return;
  std::weak_ptr<VQPrivateSimulatorDisplayBridge> weak = weak_from_this();
  dispatch::main_queue().async([weak, delegate, status, is_ready] {
    if (auto self = weak.lock()) delegate->didChangeDisplayStatus(*self, status, is_ready);
  });
}

// Hands a frame over through a single slot in which the newest wins. If B and C arrive while the
// delegate is still busy with A, C overwrites B and the delegate sees A and then C. This bounds
// the backlog to one frame however slow the delegate is.
void VQPrivateSimulatorDisplayBridge::notify_delegate_of_frame(std::shared_ptr<media::PixelBuffer> frame) {
  if (!frame) return;
  bool start = on_callback_queue([&] {
    pending_delegate_pixel_buffer_ = std::move(frame);
    // A drain is already under way and will find the new frame in the slot, so no second one is
    // started.
    if (delegate_frame_scheduled_) return false;
    delegate_frame_scheduled_ = true;
    return true;
  });
  if (!start) return;
  std::weak_ptr<VQPrivateSimulatorDisplayBridge> weak = weak_from_this();
  delegate_frame_queue_->async([weak] {
    if (auto self = weak.lock()) self->drain_pending_delegate_frames();
  });
}

// Runs on the delegate frame queue and keeps delivering until the slot is empty. The scheduled
// flag is cleared in the same callback queue step that finds the slot empty. If these were
// separate steps, a frame arriving between them would see the flag still set and stay undelivered
// until the next one.
void VQPrivateSimulatorDisplayBridge::drain_pending_delegate_frames() {
  for (;;) {
    std::shared_ptr<VQPrivateSimulatorDisplayBridgeDelegate> delegate;
    auto buffer = on_callback_queue([&] {
      auto taken = std::move(pending_delegate_pixel_buffer_);
      pending_delegate_pixel_buffer_.reset();
      if (taken) {
        // The delegate is looked up afresh for each frame. When it has gone away, the frame is
        // simply discarded and the loop goes on.
        delegate = delegate_.lock();
      } else {
        delegate_frame_scheduled_ = false;
      }
      return taken;
    });
    if (!buffer) return;
    // Called outside the callback queue, so the delegate may take its time without delaying screen
    // callbacks.
    if (delegate) delegate->didUpdateFrame(*this, buffer);
  }
}

// The bridge does not own the delegate; the caller must keep it alive. Nothing is replayed, so a
// delegate set late hears just of later frames and status changes.
void VQPrivateSimulatorDisplayBridge::setDelegate(std::weak_ptr<VQPrivateSimulatorDisplayBridgeDelegate> delegate) {
  delegate_ = std::move(delegate);
}

// Shares the current buffer instead of duplicating its pixels. The result is null before the first
// surface and after a disconnect or a lost screen.
std::shared_ptr<media::PixelBuffer> VQPrivateSimulatorDisplayBridge::copyPixelBuffer() {
  return on_callback_queue([&] { return latest_pixel_buffer_; });
}

// True from the first wrapped surface until the picture is dropped. The waits in `attach` poll
// this.
bool VQPrivateSimulatorDisplayBridge::isDisplayReady() {
  return on_callback_queue([&] { return latest_pixel_buffer_ != nullptr; });
}

std::string VQPrivateSimulatorDisplayBridge::displayStatus() {
  return on_callback_queue([&] {
    // The queue alone is not enough here: `update_status` also writes from the thread running
    // `attach`, so the text needs its own mutex.
    std::lock_guard lock(status_mutex_);
    return display_status_value_;
  });
}

// The last known size outlives the picture; neither `disconnect` nor a lost screen resets it.
DisplaySize VQPrivateSimulatorDisplayBridge::displaySize() {
  return on_callback_queue([&] { return display_pixel_size_; });
}

// Takes things down in three steps: callbacks and picture on the callback queue, then windows on
// the main thread, then the final status. Callbacks are withdrawn first, so the later steps do not
// compete with new registrations' frames.
void VQPrivateSimulatorDisplayBridge::disconnect() {
  bool has_views = on_callback_queue([&] {
    if (screen_adapter_ && screen_adapter_callback_uuid_)
      (void)send_if_answered(screen_adapter_, "unregisterScreenAdapterCallbacksWithUUID:", {*screen_adapter_callback_uuid_});
    if (screen_adapter_host_ || screen_adapter_) {
      // The screen is looked up again by ID in the current table, and the unregister message goes
      // to whatever object is listed there now. If it has already gone, there is nothing to
      // withdraw.
      auto screens = VQReadAvailableAdapterScreens(screen_adapter_host_, screen_adapter_);
      if (auto found = screens.find(active_screen_id_); found != screens.end() && screen_callback_uuid_)
        (void)send_if_answered(found->second, "unregisterScreenCallbacksWithUUID:", {*screen_callback_uuid_});
    }
    latest_pixel_buffer_.reset();
    surface_.reset();
    return headless_host_window_ || display_view_;
  });
  // The window work waits for the main thread outside the callback queue: a caller on the main
  // thread is itself waiting for that queue while it runs the body above.
  if (has_views) {
    VQRunOnMainSync([this] {
      (void)send_if_answered(headless_host_window_, "orderOut:", {objc::Value()});
      (void)send_if_answered(headless_host_window_, "close");
      // Dropping the window and its view here releases these references on the main thread. The
      // display view is taken out of its parent, but the bridge keeps its reference.
      headless_host_window_.reset();
      headless_host_view_.reset();
      (void)send_if_answered(display_view_, "removeFromSuperview");
    });
  }
  // Set last, when the picture is gone, so the delegate is told "not ready". A second `disconnect`
  // finds the same text and sends no further notice.
  on_callback_queue([&] { update_status("Disconnected"); });
}

}  // namespace kelmora::native::display

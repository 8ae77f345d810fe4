/*
 * Reads the accessibility tree of a booted simulator and returns it as JSON. A snapshot loads the
 * private frameworks, finds the device, enables the shared translator and registers the device
 * with the dispatcher under a fresh token, which the lookups then carry. Roots come from a direct
 * lookup per display and, for fuller reads, from root recovery; each is serialized, adjusted and
 * put in the result. The framework outcome, the device cache and the translator are kept for the
 * process and shared by all snapshots. A failure traced to an unanswered or slow request marks the
 * device silent, and a later success clears that mark.
 */
#include "native/accessibility/accessibility_bridge.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "native/accessibility/ax_debug_log.hpp"
#include "native/accessibility/ax_elements.hpp"
#include "native/accessibility/root_recovery.hpp"
#include "native/accessibility/silent_devices.hpp"
#include "native/accessibility/translation_dispatcher.hpp"
#include "native/display/objc_calls.hpp"
#include "native/display/private_frameworks.hpp"
#include "platform/accessibility/translation_framework.hpp"
#include "platform/coresim/frameworks.hpp"
#include "platform/dispatch/once.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"

namespace kelmora::native::accessibility {

namespace objc = platform::objc;
using Candidate = ZRPAXRootCandidate;
template <class T>
using BridgeResult = error::Result<T, NativeError>;

namespace {

// A device whose `state` is anything else is refused with error 7 before the translator is
// touched.
constexpr std::int64_t kBootedState = 3;

// ---- frameworks -------------------------------------------------------------------------------

const std::optional<NativeError>& ZRPAXLoadPrivateFrameworks() {
  // The outcome is settled once per process, failure included: a framework that did not load is
  // not tried again, and later callers get the same stored error. CoreSimulator goes first, and if
  // it fails the translation framework is not opened.
  static platform::dispatch::Once once;
  static std::optional<NativeError> stored;
  once.call([] {
    const std::string core_simulator(platform::coresim::kCoreSimulatorPath);
    if (!platform::coresim::open_framework(core_simulator).ok()) {
      stored = ZRPAXError(1, "Unable to load CoreSimulator from " + core_simulator + ".");
      return;
    }
    const std::string translation(platform::accessibility::kAccessibilityPlatformTranslationPath);
    if (!platform::accessibility::open_framework(translation).ok()) {
      stored = ZRPAXError(2, "Unable to load AccessibilityPlatformTranslation from " + translation + ".");
    }
  });
  return stored;
}

NativeError no_translator_class() { return ZRPAXError(11, "AccessibilityPlatformTranslation did not expose AXPTranslator."); }

// ---- the device cache -------------------------------------------------------------------------

struct DeviceCache {
  // Guards the three members below. ZRPAXDeviceForUDID holds it for its whole run, CoreSimulator
  // calls included, so two callers cannot build the context or fill the map at the same time.
  std::mutex lock;  // ZRPAXDeviceCacheLock
  std::map<std::string, objc::ObjectRef, std::less<>> devices;  // ZRPAXCachedDevicesByUDID
  objc::ObjectRef context;                                       // ZRPAXCachedServiceContext
  objc::ObjectRef set;                                           // ZRPAXCachedDeviceSet
};

DeviceCache& device_cache() {
  static DeviceCache cache;
  return cache;
}

// Accepts the shapes a device listing may take. Array members are taken as devices, without nulls;
// dictionary values are flattened in turn and their keys dropped; an object answering allObjects
// is replaced by that reply. For example, {A: [d1, d2], B: [d3]} yields d1, d2, d3. Any other
// value adds nothing.
void flatten_devices(const objc::Value& value, objc::Array& out) {
  if (const auto* array = value.get<objc::Array>()) {
    for (const auto& device : *array)
      if (device) out.push_back(device);
  } else if (const auto* dictionary = value.get<objc::Dictionary>()) {
    for (const auto& [key, item] : *dictionary) flatten_devices(item, out);
  } else if (auto object = value.object(); object && object->responds_to("allObjects")) {
    auto members = object->invoke("allObjects");
    if (members.ok()) flatten_devices(*members, out);
  }
}

// Empty both when the set does not answer `selector` and when it lists no devices, so a caller can
// try another selector in either case.
objc::Array ZRPAXFlattenCoreSimulatorDevices(const objc::ObjectRef& set, std::string_view selector) {
  objc::Array out;
  if (auto listed = display::send_if_answered(set, selector)) flatten_devices(*listed, out);
  return out;
}

// Tries the UUIDString of the reply, then the object's description; a reply holding plain text
// instead of an object is used as it is. The result is empty when there is nothing to use, and the
// cache leaves such devices out.
std::string udid_text(const objc::ObjectRef& device) {
  auto uuid = display::send_if_answered(device, "UDID");
  auto object = uuid ? uuid->object() : nullptr;
  if (!object) return uuid && uuid->get<std::string>() ? *uuid->get<std::string>() : std::string();
  if (auto text = display::text_property(object, "UUIDString")) return *text;
  return object->description();
}

//! A framework object's reply, or its error (passed through as CoreSimulator's own).
BridgeResult<objc::ObjectRef> framework_object(const error::Result<objc::Value>& reply,
                                               std::optional<NativeError>& framework_error) {
  // The error is returned and also left in `framework_error`, so a caller can go on to a second
  // route and still report it if that yields nothing. A success does not clear the slot, and the
  // object returned may still be null.
  if (!reply.ok()) {
    framework_error = display::VQPlatformError(reply.error());
    return *framework_error;
  }
  return reply->object();
}

// ---- the translator ---------------------------------------------------------------------------

struct SharedTranslator {
  objc::ObjectRef translator;                                        // ZRPAXSharedTranslator
  std::shared_ptr<ZRPAccessibilityTranslationDispatcher> dispatcher;  // ZRPAXSharedDispatcher
  // Set when the setup in ZRPAXTranslator failed; it then stands for every later snapshot.
  std::optional<NativeError> error;
};

SharedTranslator& shared_translator_state() {
  static SharedTranslator shared;
  return shared;
}

// Sets up the translator once per process, with the class given by the first caller; later
// arguments are not looked at. A failed setup is kept as well, so callers must check `error`
// before they use the other members.
const SharedTranslator& ZRPAXTranslator(const objc::ClassRef& translator_class) {
  static platform::dispatch::Once once;
  once.call([&] {
    auto& shared = shared_translator_state();
    auto instance = translator_class->responds_to("sharedInstance") ? translator_class->invoke("sharedInstance")
                                                                     : error::Result<objc::Value>(objc::Value());
    shared.translator = instance.ok() ? instance->object() : nullptr;
    if (!shared.translator) {
      shared.error = ZRPAXError(8, "AccessibilityPlatformTranslation did not expose AXPTranslator.sharedInstance.");
      return;
    }
    // The dispatcher is held by the static state, so the delegate installed below has an owner for
    // the rest of the process. It exists even when error 12 is set, but stays null after error 8.
    shared.dispatcher = ZRPAccessibilityTranslationDispatcher::initWithTranslator(shared.translator);
    if (!shared.translator->responds_to("setBridgeTokenDelegate:")) {
      shared.error = ZRPAXError(12, "AXPTranslator did not expose setBridgeTokenDelegate:.");
      return;
    }
    (void)shared.translator->invoke("setBridgeTokenDelegate:", {objc::Value(shared.dispatcher->delegate_object())});
  });
  return shared_translator_state();
}

std::string answered_text(const objc::ObjectRef& object, std::string_view selector) {
  auto reply = display::send_if_answered(object, selector);
  return reply ? reply->description() : std::string("unknown");
}

// Runs on every snapshot. It switches accessibility on for the translator and also for its
// platform translator when there is one; selectors that either does not answer are passed over.
void enable_accessibility(const objc::ObjectRef& translator) {
  display::send_if_answered(translator, "setAccessibilityEnabled:", {objc::Value(true)});
  auto platform_reply = display::send_if_answered(translator, "platformTranslator");
  if (auto platform_translator = platform_reply ? platform_reply->object() : nullptr) {
    display::send_if_answered(platform_translator, "setAccessibilityEnabled:", {objc::Value(true)});
    display::send_if_answered(platform_translator, "enableAccessibility");
  }
  if (ZRPAXDebugEnabled()) {
    ZRPAXDebugLog("translator={} accessibilityEnabled={} supportsDelegateTokens={}", translator->description(),
                  answered_text(translator, "accessibilityEnabled"), answered_text(translator, "supportsDelegateTokens"));
  }
}

// Hit-tests `point` when there is one, otherwise asks for the frontmost application of the
// display. Null means no answer, an empty answer or an exception.
objc::ObjectRef first_lookup(const objc::ObjectRef& translator, const std::optional<objc::Point>& point,
                             std::int64_t display, const std::string& token) {
  std::optional<objc::Value> reply;
  try {
    reply = point ? display::send_if_answered(translator, "objectAtPoint:displayId:bridgeDelegateToken:",
                                              {objc::Value(*point), objc::Value(display), objc::Value(token)})
                  : display::send_if_answered(translator, "frontmostApplicationWithDisplayId:bridgeDelegateToken:",
                                              {objc::Value(display), objc::Value(token)});
  } catch (...) {
    // An exception is logged and counts as no translation, so the caller can go on to the next
    // display.
    ZRPAXDebugLog("translation lookup threw {}", ZRPAXExceptionDescription());
  }
  auto translation = reply ? reply->object() : nullptr;
  if (ZRPAXDebugEnabled()) {
    ZRPAXDebugLog("translation lookup display={} result={}", display,
                  translation ? translation->description() : std::string("(null)"));
  }
  return translation;
}

std::string point_text(const std::optional<objc::Point>& point) {
  return point ? objc::Value(*point).description() : std::string("(null)");
}

//! Unregisters the snapshot's token however the snapshot ends.
struct TokenRegistration {
  std::shared_ptr<ZRPAccessibilityTranslationDispatcher> dispatcher;
  std::string token;
  // The registration is declared before the snapshot runs and lives until the public method
  // returns, so the questions asked by token after a failure still come before this call.
  ~TokenRegistration() { dispatcher->unregisterToken(token); }
};

//! Past the snapshot's deadline (never without one).
bool past(const std::optional<ZRPAXSnapshotDeadline>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= deadline->at;
}

//! The snapshot once the token is registered for the device.
BridgeResult<AXNode> snapshot_with_token(const objc::ObjectRef& translator, ZRPAccessibilityTranslationDispatcher& dispatcher,
                                         const std::string& token, const std::string& udid,
                                         const std::optional<objc::Point>& point, std::uint64_t max_depth,
                                         bool interactive_only, const std::optional<ZRPAXSnapshotDeadline>& deadline) {
  // A full read always recovers roots: its launchd probe starts now, beside the first lookup.
  std::future<std::int64_t> foreground;
  // Under these conditions recovery runs even if the first lookup succeeds, unless a request went
  // unanswered. An interactive or shallow read recovers only when the lookup finds nothing, and
  // then hands over an empty future.
  if (!point && !interactive_only && max_depth >= 3) foreground = ZRPAXStartForegroundProbe(udid);

  objc::ObjectRef translation;
  std::int64_t display = 0;
  // Displays are tried in list order and the first translation wins; `display` stays 0 when none
  // has one.
  for (std::int64_t id : kZRPAXDisplayIDs) {
    if ((translation = first_lookup(translator, point, id, token))) {
      display = id;
      break;
    }
  }
  if (past(deadline)) return deadline->error;

  // The minimum is taken in 64 bits before narrowing, so a huge `max_depth` ends at the cap.
  const std::size_t depth = static_cast<std::size_t>(std::min<std::uint64_t>(max_depth, kZRPAXDepthCap));
  // The tree of one root; none when its translation gives no element or no node.
  auto serialize_root = [&](const objc::ObjectRef& root_translation, bool early) -> std::optional<AXNode> {
    // The token is put on the translation before it is turned into an element, since the
    // dispatcher knows the device by that token.
    ZRPAXSetBridgeDelegateTokenOnTranslation(root_translation, token);
    auto element = ZRPAXMacPlatformElementFromTranslation(translator, root_translation);
    if (!element) {
      // A failed early read is not logged: if the root is kept, the final loop tries it again and
      // reports it there.
      if (!early && ZRPAXDebugEnabled()) {
        ZRPAXDebugLog("skipping accessibility root because translation could not become a platform element: {}",
                      root_translation ? root_translation->description() : std::string("(null)"));
      }
      return std::nullopt;
    }
    // Each root starts with its own visited set, so an element met under one root is not left out
    // under another.
    ZRPAXVisitedSet visited;
    return ZRPAXSerializeElementWithOptions(element, token, visited, 0, depth, interactive_only);
  };
  // The first lookup's tree is usually the root recovery keeps: it is read while the hit tests
  // are out, from the tree already fetched, and used when that translation is kept.
  objc::ObjectRef early_translation;
  std::optional<AXNode> early_node;

  std::vector<Candidate> roots;
  // A device that left a request unanswered gets no recovery: its 45 hit tests would each wait.
  const bool unanswered = dispatcher.requestTimedOut(token);
  // A point read never recovers. With a translation in hand, an interactive read or a depth of 2
  // also stops here, while depth 3 goes on; with none, both recover unless a request went
  // unanswered.
  const bool skip_recovery = point || unanswered || (translation && (interactive_only || max_depth < 3));
  if (!skip_recovery) {
    std::optional<std::pair<objc::ObjectRef, std::int64_t>> first;
    if (translation) first.emplace(translation, display);
    // Recovery gets the first lookup's root, a test that tells it when to give up, and a callback
    // that serializes a candidate early.
    roots = ZRPAXRecoverRoots(
        translator, token, udid, first, std::move(foreground),
        [&] { return dispatcher.requestTimedOut(token) || past(deadline); },
        [&](const Candidate& candidate) {
          if (!candidate.translation) return;
          early_node = serialize_root(candidate.translation, true);
          if (early_node) early_translation = candidate.translation;
        });
    if (past(deadline)) return deadline->error;
    // The first recovered root replaces the direct lookup's result; with no recovered roots, that
    // result still stands.
    if (!roots.empty()) {
      translation = roots.front().translation;
      display = roots.front().displayID;
    }
  }
  if (!translation) {
    ZRPAXDebugLog("translation lookup returned nil point={}", point_text(point));
    return ZRPAXError(9,
                      "No application accessibility root returned for simulator. The simulator may be between "
                      "lifecycle states or hidden by a fullscreen dialog.");
  }
  // The translation may now be a recovered one rather than the one looked up, so the token is set
  // again before a candidate is built from it.
  ZRPAXSetBridgeDelegateTokenOnTranslation(translation, token);
  ZRPAXDebugLog("using accessibility display {}", display);
  // Without recovered roots the single translation becomes the list. If no full candidate can be
  // made of it, a bare one holding just the translation still lets it be serialized.
  if (roots.empty()) {
    auto candidate = ZRPAXRootRecoveryCandidateFromTranslation(translator, translation, display, token);
    roots.push_back(candidate ? std::move(*candidate) : Candidate{.translation = translation});
  }

  std::vector<ZRPAXKeptRoot> kept;
  for (auto& root : roots) {
    std::optional<AXNode> node;
    // The early tree is moved out, so its translation is cleared with it: a second root with the
    // same translation is then read afresh instead of getting a moved-from node.
    if (early_translation && root.translation == early_translation) {
      node = std::move(early_node);
      early_translation = nullptr;
    } else {
      node = serialize_root(root.translation, false);
    }
    // A root that gives no tree is dropped without failing the snapshot; the error comes only if
    // none is left.
    if (!node) continue;
    kept.push_back({std::move(*node), std::move(root)});
    ZRPAXApplyWebContentLabel(kept.back());
  }
  // Runs after the loop because it works on the whole list of kept roots, not on one at a time.
  ZRPAXNormalizeWidgetRendererChildren(kept);
  if (point) ZRPAXNormalizeWidgetRendererPointRoots(kept, translator, token, udid, *point);
  // What was read after the deadline answered nothing: the tree would be partial.
  if (past(deadline)) return deadline->error;
  // Checked after the deadline, so a list left empty by a late read is reported as the deadline's
  // error and not as error 10.
  if (kept.empty()) {
    return ZRPAXError(10, "Unable to create a macOS accessibility platform element from the simulator translation "
                          "object.");
  }
  // The result has the form {"roots": [...], "source": "native-ax"}, with the roots in the order
  // they were kept.
  AXNode snapshot = AXNode::object();
  snapshot["roots"] = AXNode::array();
  for (auto& root : kept) snapshot["roots"].push_back(std::move(root.node));
  snapshot["source"] = "native-ax";
  return snapshot;
}

}  // namespace

BridgeResult<void> ZRPAccessibilityBridge::loadAndValidate() {
  if (const auto& stored = ZRPAXLoadPrivateFrameworks()) return *stored;
  // Unlike the framework outcome, this lookup is not remembered and is made again on each call.
  if (!objc::class_registry().lookup("AXPTranslator")) return no_translator_class();
  return {};
}

// Answers from the cache when it can. On a miss it reads the device list again, so a simulator
// created after the first call is found too.
BridgeResult<objc::ObjectRef> ZRPAXDeviceForUDID(const std::string& udid) {
  auto& cache = device_cache();
  std::lock_guard lock(cache.lock);
  if (auto it = cache.devices.find(udid); it != cache.devices.end()) return it->second;

  auto context_class = objc::class_registry().lookup("SimServiceContext");
  if (!context_class) return ZRPAXError(3, "CoreSimulator did not expose SimServiceContext.");
  // The context and set are built once and reused. The test is on the set, so a failed attempt is
  // repeated by the next call that misses the cache.
  if (!cache.set) {
    const std::string developer_dir = display::VQActiveDeveloperDirectory();
    std::optional<NativeError> framework_error;
    objc::ObjectRef context;
    if (context_class->responds_to("sharedServiceContextForDeveloperDir:error:")) {
      auto shared = framework_object(context_class->invoke("sharedServiceContextForDeveloperDir:error:", {developer_dir}),
                                     framework_error);
      if (shared.ok()) context = *shared;
    }
    // Reached with no context when the shared selector is missing, fails or returns null; a
    // context of our own is then created.
    if (!context) {
      auto created = framework_object(
          context_class->alloc()->invoke("initWithDeveloperDir:connectionType:error:", {developer_dir, std::int64_t{0}}),
          framework_error);
      if (created.ok()) context = *created;
    }
    if (!context) {
      // CoreSimulator's own error is preferred to the general one; if both routes failed, it is
      // the second route's, which overwrote the first.
      if (framework_error) return *framework_error;
      return ZRPAXError(4, "Unable to create a CoreSimulator service context for " + developer_dir + ".");
    }
    cache.context = context;
    std::optional<NativeError> set_error;
    objc::ObjectRef set;
    if (context->responds_to("defaultDeviceSetWithError:")) {
      auto found = framework_object(context->invoke("defaultDeviceSetWithError:"), set_error);
      if (found.ok()) set = *found;
    }
    if (!set) {
      // The context is dropped with the failed set, so the cache never keeps a context without its
      // set.
      cache.context = nullptr;
      if (set_error) return *set_error;
      return ZRPAXError(5, "Unable to access the default CoreSimulator device set.");
    }
    cache.set = set;
  }
  auto devices = ZRPAXFlattenCoreSimulatorDevices(cache.set, "availableDevices");
  // The wider list is read only when availableDevices gives nothing at all, not when it merely
  // lacks this UDID.
  if (devices.empty()) devices = ZRPAXFlattenCoreSimulatorDevices(cache.set, "devices");
  for (const auto& device : devices) {
    auto text = udid_text(device);
    // A device listed again replaces the object cached under its UDID.
    if (!text.empty()) cache.devices.insert_or_assign(std::move(text), device);
  }
  if (auto it = cache.devices.find(udid); it != cache.devices.end()) return it->second;
  return ZRPAXError(6, "Unable to locate simulator " + udid + " inside the CoreSimulator device set.");
}

// Null until a snapshot has got as far as setting up the translator.
std::shared_ptr<ZRPAccessibilityTranslationDispatcher> ZRPAXSharedDispatcher() {
  return shared_translator_state().dispatcher;
}

BridgeResult<AXNode> ZRPAccessibilityBridge::accessibilitySnapshotForSimulatorUDID(
    const std::string& udid, const std::optional<objc::Point>& point, std::uint64_t max_depth, bool interactive_only,
    const std::optional<ZRPAXSnapshotDeadline>& deadline) {
  auto loaded = loadAndValidate();
  if (!loaded.ok()) return std::move(loaded).error();
  auto device = ZRPAXDeviceForUDID(udid);
  if (!device.ok()) return std::move(device).error();
  auto state = display::send_if_answered(*device, "state");
  // A missing or non-integer state reads as 0 and so counts as not booted.
  if (!state || state->integer().value_or(0) != kBootedState)
    return ZRPAXError(7, "Cannot inspect accessibility for " + udid + " because it is not booted.");

  auto translator_class = objc::class_registry().lookup("AXPTranslator");
  if (!translator_class) return no_translator_class();
  const auto& shared = ZRPAXTranslator(translator_class);
  if (shared.error) return *shared.error;
  const auto& translator = shared.translator;
  enable_accessibility(translator);

  // The guard is built before the device is registered, so each way out from here on unregisters
  // the token.
  const TokenRegistration registration{shared.dispatcher, display::new_uuid_text()};
  const std::string& token = registration.token;
  const auto& dispatcher = shared.dispatcher;
  dispatcher->registerDevice(*device, token, deadline ? std::optional(deadline->at) : std::nullopt);
  ZRPAXDebugLog("using generated accessibility token {}", token);
  auto outcome = snapshot_with_token(translator, *dispatcher, token, udid, point, max_depth, interactive_only, deadline);
  if (outcome.ok()) {
    ZRPAXSilentDevices::shared().markAnswering(udid);
    return outcome;
  }
  // A request never answered is looked for first. Failing that, a slow one counts only if the
  // deadline asks for marking and the outcome carries the deadline's own error, compared by text.
  auto probe = dispatcher->unansweredRequest(token);
  if (probe) {
    ZRPAXDebugLog("simulator {} left a request unanswered: later snapshots answer at once until it answers", udid);
  } else if (deadline && deadline->marks_silent && outcome.error().localized_description() == deadline->error.localized_description() &&
             (probe = dispatcher->slowRequest(token))) {
    ZRPAXDebugLog("simulator {} used up the snapshot's deadline: later snapshots answer at once until it answers", udid);
  }
  // A failure with no such request, such as a missing root on a device that did answer, leaves the
  // device unmarked.
  if (probe) {
    ZRPAXSilentDevices::shared().markSilent(
        udid, outcome.error(),
        [weak = std::weak_ptr(dispatcher), device = *device, request = *probe](std::function<void()> answered) {
          // The closure can outlive this snapshot, so it owns the device and request but holds the
          // dispatcher weakly; if the dispatcher is gone, no probe is sent and `answered` is not
          // called.
          if (auto alive = weak.lock()) alive->sendProbe(device, request, std::move(answered));
        });
  }
  return outcome;
}

}  // namespace kelmora::native::accessibility

/*
 * Turns the translator's token callbacks into blocking requests to a simulator device. A caller
 * registers a device under a token; the delegate object then gives the translator a block for that
 * token, and the block looks the device up, sends the request and waits on a semaphore that the
 * reply handler signals. One mutex guards both token maps and is not held during a send or a wait.
 * Requests that got no answer in time are noted with the token, so they must be read before
 * unregisterToken erases them.
 */
#include "native/accessibility/translation_dispatcher.hpp"

#include <algorithm>

#include "native/accessibility/ax_debug_log.hpp"
#include "platform/coresim/queue_object.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"

namespace kelmora::native::accessibility {

namespace objc = platform::objc;
namespace dispatch = platform::dispatch;

namespace {

constexpr std::string_view kSendRequest = "sendAccessibilityRequestAsync:completionQueue:completionHandler:";

using Weak = std::weak_ptr<ZRPAccessibilityTranslationDispatcher>;

// Held by the delegate object, which the dispatcher owns through delegate_; a strong pointer here
// would close a cycle and neither would be freed.
struct DelegateBacking {
  Weak dispatcher;
};

// The class is built once, on first use, under C++'s thread-safe static initialization; each
// dispatcher then allocates its own instance of it.
const objc::ClassRef& delegate_class() {
  static const objc::ClassRef cls = [] {
    auto c = objc::Class::create("ZRPAccessibilityTranslationDispatcher");
    auto token_of = [](const objc::Args& args, std::size_t index) {
      const auto* text = args[index].get<std::string>();
      return text ? *text : std::string();
    };
    c->method("accessibilityTranslationDelegateBridgeCallbackWithToken:",
              [token_of](objc::Object& self, const objc::Args& args) -> error::Result<objc::Value> {
                auto b = self.backing<DelegateBacking>();
                auto dispatcher = b ? b->dispatcher.lock() : nullptr;
                if (!dispatcher) return objc::Value();
                return objc::Value(dispatcher->accessibilityTranslationDelegateBridgeCallbackWithToken(token_of(args, 0)));
              });
    c->method("accessibilityTranslationConvertPlatformFrameToSystem:withToken:",
              [](objc::Object&, const objc::Args& args) -> error::Result<objc::Value> {
                const auto* rect = args[0].get<objc::Rect>();
                return objc::Value(rect ? *rect : objc::Rect{});
              });
    c->method("accessibilityTranslationRootParentWithToken:",
              [](objc::Object&, const objc::Args&) -> error::Result<objc::Value> { return objc::Value(); });
    return c;
  }();
  return cls;
}

//! What one device request leaves for its waiter; shared, as the answer may come after the wait.
struct Pending {
  std::mutex mutex;
  objc::Value response;
  dispatch::Semaphore answered;
};

// Looks the response class up at run time and asks it for its empty response; a missing class, a
// missing message or a failed call gives a none value instead.
objc::Value empty_response() {
  auto cls = objc::class_registry().lookup("AXPTranslatorResponse");
  if (!cls || !cls->responds_to("emptyResponse")) return objc::Value();
  auto empty = cls->invoke("emptyResponse");
  return empty.ok() ? std::move(*empty) : objc::Value();
}

}  // namespace

std::shared_ptr<ZRPAccessibilityTranslationDispatcher> ZRPAccessibilityTranslationDispatcher::initWithTranslator(
    objc::ObjectRef translator, std::chrono::milliseconds wait_bound) {
  auto dispatcher = std::make_shared<ZRPAccessibilityTranslationDispatcher>(PrivateTag{}, std::move(translator), wait_bound);
  // Must follow make_shared, because no weak pointer to the dispatcher can be had inside its
  // constructor. Without the backing, the delegate's token message would answer none.
  dispatcher->delegate_->set_backing(std::make_shared<DelegateBacking>(DelegateBacking{dispatcher}));
  return dispatcher;
}

ZRPAccessibilityTranslationDispatcher::ZRPAccessibilityTranslationDispatcher(PrivateTag, objc::ObjectRef translator,
                                                                             std::chrono::milliseconds wait_bound)
    : _translator(std::move(translator)),
      _callbackQueue(dispatch::SerialQueue::create(std::string(kAccessibilityCallbackQueueLabel))),
      wait_bound_ms_(wait_bound.count()),
      delegate_(delegate_class()->alloc()) {}

void ZRPAccessibilityTranslationDispatcher::registerDevice(objc::ObjectRef device, const std::string& token,
                                                           std::optional<Clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  _devicesByToken.insert_or_assign(token, std::move(device));
  // Starts a fresh read: registering a token again also discards the unanswered and slow requests
  // noted for it.
  reads_.insert_or_assign(token, TokenRead{deadline, std::nullopt});
}

void ZRPAccessibilityTranslationDispatcher::unregisterToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  _devicesByToken.erase(token);
  reads_.erase(token);
}

bool ZRPAccessibilityTranslationDispatcher::requestTimedOut(const std::string& token) {
  return unansweredRequest(token).has_value();
}

std::optional<objc::Value> ZRPAccessibilityTranslationDispatcher::unansweredRequest(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(token);
  return it == reads_.end() ? std::nullopt : it->second.unanswered;
}

std::optional<objc::Value> ZRPAccessibilityTranslationDispatcher::slowRequest(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(token);
  return it == reads_.end() ? std::nullopt : it->second.slow;
}

void ZRPAccessibilityTranslationDispatcher::note_slow(const std::string& token, const objc::Value& request) {
  std::lock_guard lock(mutex_);
  // A token unregistered while its request was still waiting has no read left, so the note is
  // dropped rather than creating an entry.
  if (auto it = reads_.find(token); it != reads_.end()) it->second.slow = request;
}

// Copies the device and deadline out under the lock, so the caller can send and wait without
// holding it. The deadline is written only when the token has a device.
objc::ObjectRef ZRPAccessibilityTranslationDispatcher::device_for(const std::string& token,
                                                                  std::optional<Clock::time_point>& deadline) {
  std::lock_guard lock(mutex_);
  auto it = _devicesByToken.find(token);
  if (it == _devicesByToken.end()) return nullptr;
  if (auto read = reads_.find(token); read != reads_.end()) deadline = read->second.deadline;
  return it->second;
}

void ZRPAccessibilityTranslationDispatcher::note_unanswered(const std::string& token, const objc::Value& request) {
  std::lock_guard lock(mutex_);
  if (auto it = reads_.find(token); it != reads_.end()) it->second.unanswered = request;
}

// True means only that the device took the message. The answer comes later on the callback queue,
// through a block that owns the answered function and so lets it outlive this call.
bool ZRPAccessibilityTranslationDispatcher::send(const objc::ObjectRef& device, const objc::Value& request,
                                                 std::function<void(const objc::Value&)> answered) {
  auto handler = objc::make_block([answered = std::move(answered)](const objc::Args& reply) { answered(reply[0]); });
  return device
      ->invoke(kSendRequest, {request, objc::Value(platform::coresim::queue_object(_callbackQueue)), objc::Value(handler)})
      .ok();
}

void ZRPAccessibilityTranslationDispatcher::sendProbe(const objc::ObjectRef& device, const objc::Value& request,
                                                      std::function<void()> answered) {
  // Returning here leaves answered uncalled, as a refused send does.
  if (!device || !device->responds_to(kSendRequest)) return;
  (void)send(device, request, [answered = std::move(answered)](const objc::Value&) { answered(); });
}

objc::ObjectRef ZRPAccessibilityTranslationDispatcher::accessibilityTranslationDelegateBridgeCallbackWithToken(
    const std::string& token) {
  // The block holds the dispatcher weakly and the token by value, as it may outlive this call and
  // the dispatcher. It blocks its calling thread, so it must not run on the callback queue: that
  // serial queue has to deliver the very reply being waited for.
  return objc::make_value_block([weak = Weak(weak_from_this()), token](const objc::Args& args) -> objc::Value {
    const objc::Value& request = args[0];
    if (ZRPAXDebugEnabled()) ZRPAXDebugLog("callback token={} request={}", token, request.description());
    auto self = weak.lock();
    if (!self) return objc::Value();
    std::optional<Clock::time_point> deadline;
    auto device = self->device_for(token, deadline);
    if (!device || !device->responds_to(kSendRequest)) return empty_response();

    // The wait ends at the bound or at the snapshot's deadline, whichever comes first; past the
    // deadline nothing is sent. Only a wait that ran its whole bound says the device is silent.
    const auto bound = Clock::now() + std::chrono::milliseconds(self->wait_bound_ms_.load());
    // With a 5000 ms bound, a deadline 3000 ms away ends the wait at 3000 ms, and one 8000 ms away
    // leaves it at the bound. A tie counts as the bound, and so as unanswered below.
    const auto until = deadline ? std::min(bound, *deadline) : bound;
    if (Clock::now() >= until) {
      ZRPAXDebugLog("callback token={} not sent: the snapshot's deadline has passed", token);
      return objc::Value();
    }
    auto pending = std::make_shared<Pending>();
    const bool sent = self->send(device, request, [pending](const objc::Value& reply) {
      {
        std::lock_guard lock(pending->mutex);
        pending->response = reply;
      }
      // Signalled only after the response is stored, so a waiter that wakes finds it there.
      pending->answered.signal();
    });
    // Taken after the send, so time spent inside the device call does not count towards
    // kSlowAnswerWait.
    const auto sent_at = Clock::now();
    // A send the device refused brings no answer: nothing to wait for.
    const bool answered = sent && pending->answered.wait_until(until);
    // Stays none when the send was refused or the wait ran out, unlike a token without a device,
    // which gets the empty response above.
    objc::Value response;
    if (answered) {
      std::lock_guard lock(pending->mutex);
      response = pending->response;
    } else if (sent && until == bound) {
      self->note_unanswered(token, request);
    } else if (sent && Clock::now() - sent_at >= kSlowAnswerWait) {
      // Here the deadline cut the wait. One cut after 3000 ms is noted as slow; one cut after 400
      // ms is below the 1000 ms threshold and leaves no note.
      self->note_slow(token, request);
    }
    if (ZRPAXDebugEnabled()) ZRPAXDebugLog("callback token={} response={}", token, response.description());
    return response;
  });
}

objc::Rect ZRPAccessibilityTranslationDispatcher::accessibilityTranslationConvertPlatformFrameToSystem(
    const objc::Rect& rect, const std::string&) const {
  return rect;
}

objc::ObjectRef ZRPAccessibilityTranslationDispatcher::accessibilityTranslationRootParentWithToken(
    const std::string&) const {
  return nullptr;
}

}  // namespace kelmora::native::accessibility

// The translator's token delegate against hand-made devices: answers on the callback queue,
// tokens without a device, devices that never answer, and a dispatcher that has gone.
#include "native/accessibility/translation_dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/coresim/queue_object.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/objc/block.hpp"
#include "platform/objc/class.hpp"
#include "platform/objc/class_registry.hpp"

namespace kelmora::native::accessibility {
namespace {

namespace objc = platform::objc;
using objc::Value;
using namespace std::chrono_literals;

// The request message a device must answer. Its address doubles as the key for queue-specific
// data: the first test sets a value under &kSend on the callback queue and the fake device looks
// it up there.
constexpr std::string_view kSend = "sendAccessibilityRequestAsync:completionQueue:completionHandler:";

//! The response class, as the translation framework registers it.
struct ResponseClass {
  // The method captures `this`, so the instance has to stay in place while the class can be
  // called. Member order matters as well: `registered` is built from `cls`, so it has to be
  // declared after it.
  ResponseClass() {
    cls->class_method("emptyResponse", [this](const objc::Args&) -> error::Result<Value> { return Value(empty); });
  }
  objc::ClassRef cls = objc::Class::create("AXPTranslatorResponse");
  objc::ObjectRef empty = objc::Class::create("EmptyResponse")->alloc();
  // Registration lasts as long as this object, which lets a test end it by closing a scope.
  objc::ScopedClass registered{cls};
};

// The count is atomic. `on_queue` is written on the callback queue before the handler is called,
// so a test reads it after the answer has come back.
struct DeviceLog {
  std::atomic<int> requests{0};
  std::string queue_label;
  bool on_queue = false;
};

//! A device that answers each request with `answer` on the given queue, or never.
objc::ObjectRef device(std::shared_ptr<DeviceLog> log, objc::ObjectRef answer, bool never = false) {
  static const objc::ClassRef cls = objc::Class::create("FakeSimDevice");
  auto d = cls->alloc();
  // Defined on the instance and not on the shared class, so two devices in one test keep their own
  // log and answer. The arguments follow the message's order: request, queue, handler.
  d->define(std::string(kSend), [log, answer, never](objc::Object&, const objc::Args& args) -> error::Result<Value> {
    ++log->requests;
    // The request is counted, but the handler is never called, which leaves the caller to its time
    // limit.
    if (never) return Value();
    auto queue = args[1];
    auto handler = args[2];
    auto label = queue.object()->invoke("label");
    log->queue_label = *label->get<std::string>();
    // The answer is sent after this method has returned, so the log, handler and answer are
    // captured by value to stay alive until the queue runs the work.
    platform::coresim::dispatch_async_to(queue, [log, handler, answer] {
      // The lookup finds a value only when this runs on a queue that had one set under the key,
      // which tells the callback queue from any other thread.
      log->on_queue = platform::dispatch::SerialQueue::get_specific(&kSend) != nullptr;
      objc::call_block(handler, {Value(answer)});
    });
    return Value();
  });
  return d;
}

// Goes the way the translator does: it asks for the token's block, then calls it with a request
// and returns the answer as a plain value. The device's asynchronous reply is therefore waited for
// inside the block.
Value call(const std::shared_ptr<ZRPAccessibilityTranslationDispatcher>& dispatcher, const std::string& token,
           Value request = Value("request")) {
  auto block = dispatcher->accessibilityTranslationDelegateBridgeCallbackWithToken(token);
  return *objc::call_value_block(Value(block), {request});
}

TEST(TranslationDispatcher, ForwardsToTheTokensDeviceAndAnswersOnTheCallbackQueue) {
  ResponseClass responses;
  auto dispatcher = ZRPAccessibilityTranslationDispatcher::initWithTranslator(nullptr);
  auto log = std::make_shared<DeviceLog>();
  auto answer = objc::Class::create("Answer")->alloc();
  dispatcher->registerDevice(device(log, answer), "T1");
  int marker = 0;
  // The marker's number is never read; the test needs a non-null pointer under the key.
  dispatcher->callback_queue()->set_specific(&kSend, &marker);

  EXPECT_EQ(call(dispatcher, "T1"), Value(answer));
  EXPECT_EQ(log->requests, 1);
  EXPECT_EQ(log->queue_label, "com.kelmora.accessibility.callback");
  EXPECT_TRUE(log->on_queue);

  // A finished snapshot's token, and one never registered, get the empty response.
  dispatcher->unregisterToken("T1");
  EXPECT_EQ(call(dispatcher, "T1"), Value(responses.empty));
  EXPECT_EQ(call(dispatcher, "other"), Value(responses.empty));
  // Still one request, so neither of the two empty answers came by way of the device.
  EXPECT_EQ(log->requests, 1);

  // A later registration of a token replaces its device.
  auto second = std::make_shared<DeviceLog>();
  dispatcher->registerDevice(device(log, answer), "T2");
  dispatcher->registerDevice(device(second, answer), "T2");
  call(dispatcher, "T2");
  EXPECT_EQ(second->requests, 1);
  EXPECT_EQ(log->requests, 1);
}

TEST(TranslationDispatcher, DeviceWithoutTheRequestMessageGetsTheEmptyResponseAndNoClassGivesNone) {
  auto dispatcher = ZRPAccessibilityTranslationDispatcher::initWithTranslator(nullptr);
  dispatcher->registerDevice(objc::Class::create("Mute")->alloc(), "T");
  {
    // The inner scope ends the registration, so the same token and device are then asked again
    // with no response class to be found.
    ResponseClass responses;
    EXPECT_EQ(call(dispatcher, "T"), Value(responses.empty));
  }
  // Without this check, a class left registered would make the next line test the wrong case.
  ASSERT_FALSE(objc::class_registry().lookup("AXPTranslatorResponse"));
  EXPECT_EQ(call(dispatcher, "T"), Value());
}

TEST(TranslationDispatcher, DeviceThatNeverAnswersCostsOneBoundedWait) {
  // A short limit replaces the default, so the test can measure the wait from both sides: at least
  // 150 ms shows the call did wait, and the wide upper bound leaves room for a slow machine.
  auto dispatcher = ZRPAccessibilityTranslationDispatcher::initWithTranslator(nullptr, 150ms);
  auto log = std::make_shared<DeviceLog>();
  dispatcher->registerDevice(device(log, nullptr, /*never=*/true), "T");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(dispatcher, "T"), Value());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(log->requests, 1);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);  // not the default bound
}

TEST(TranslationDispatcher, DelegateObjectAnswersTheDelegateMessagesWhileTheDispatcherLives) {
  auto dispatcher = ZRPAccessibilityTranslationDispatcher::initWithTranslator(nullptr);
  auto log = std::make_shared<DeviceLog>();
  auto answer = objc::Class::create("Answer")->alloc();
  dispatcher->registerDevice(device(log, answer), "T");
  auto delegate = dispatcher->delegate_object();
  auto block = delegate->invoke("accessibilityTranslationDelegateBridgeCallbackWithToken:", {Value("T")});
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*objc::call_value_block(*block, {Value("r")}), Value(answer));
  const objc::Rect rect{{1, 2}, {3, 4}};
  // The rectangle has to come back unchanged, so the delegate applies no conversion of its own.
  EXPECT_EQ(*delegate->invoke("accessibilityTranslationConvertPlatformFrameToSystem:withToken:", {Value(rect), Value("T")}),
            Value(rect));
  EXPECT_EQ(*delegate->invoke("accessibilityTranslationRootParentWithToken:", {Value("T")}), Value());

  // The block holds the dispatcher weakly: once it has gone, the answer is none.
  dispatcher.reset();
  EXPECT_EQ(*objc::call_value_block(*block, {Value("r")}), Value());
  EXPECT_EQ(*delegate->invoke("accessibilityTranslationDelegateBridgeCallbackWithToken:", {Value("T")}), Value());
  EXPECT_EQ(log->requests, 1);
}

}  // namespace
}  // namespace kelmora::native::accessibility

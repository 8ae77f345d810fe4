#pragma once
// The accessibility translator's token delegate: it keeps which CoreSimulator device each
// snapshot token stands for and forwards the translator's requests to that device, waiting for
// each answer a bounded time on its serial callback queue "com.kelmora.accessibility.callback".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/objc/object.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::native::accessibility {

inline constexpr std::string_view kAccessibilityCallbackQueueLabel = "com.kelmora.accessibility.callback";
inline constexpr std::chrono::milliseconds kTranslationWaitBound{5000};

class ZRPAccessibilityTranslationDispatcher
    : public std::enable_shared_from_this<ZRPAccessibilityTranslationDispatcher> {
  struct PrivateTag {};

 public:
  //! A dispatcher for `translator`; each device answer is awaited at most `wait_bound`.
  static std::shared_ptr<ZRPAccessibilityTranslationDispatcher> initWithTranslator(
      platform::objc::ObjectRef translator, std::chrono::milliseconds wait_bound = kTranslationWaitBound);
  ZRPAccessibilityTranslationDispatcher(PrivateTag, platform::objc::ObjectRef translator,
                                        std::chrono::milliseconds wait_bound);

  //! Maps `token` to `device`, replacing an earlier device of that token.
  void registerDevice(platform::objc::ObjectRef device, const std::string& token);
  void unregisterToken(const std::string& token);

  //! The block the translator calls with one request: the device's response for `token`, the
  //! empty response for a token without a device (or a device without the request message),
  //! none when the device did not answer within the bound or the dispatcher has gone.
  platform::objc::ObjectRef accessibilityTranslationDelegateBridgeCallbackWithToken(const std::string& token);
  //! The rectangle unchanged.
  platform::objc::Rect accessibilityTranslationConvertPlatformFrameToSystem(const platform::objc::Rect& rect,
                                                                            const std::string& token) const;
  //! None.
  platform::objc::ObjectRef accessibilityTranslationRootParentWithToken(const std::string& token) const;

  //! The object set as the translator's token delegate: it answers the three delegate messages
  //! for this dispatcher (weakly: once the dispatcher has gone they answer none).
  const platform::objc::ObjectRef& delegate_object() const { return delegate_; }
  const platform::objc::ObjectRef& translator() const { return _translator; }
  const std::shared_ptr<platform::dispatch::SerialQueue>& callback_queue() const { return _callbackQueue; }
  //! How long each device answer is awaited from now on (tests).
  void set_wait_bound(std::chrono::milliseconds bound) { wait_bound_ms_ = bound.count(); }

 private:
  platform::objc::ObjectRef device_for(const std::string& token);

  platform::objc::ObjectRef _translator;
  std::shared_ptr<platform::dispatch::SerialQueue> _callbackQueue;
  std::map<std::string, platform::objc::ObjectRef, std::less<>> _devicesByToken;
  std::mutex mutex_;
  std::atomic<std::int64_t> wait_bound_ms_;
  platform::objc::ObjectRef delegate_;
};

}  // namespace kelmora::native::accessibility

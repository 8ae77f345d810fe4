#pragma once
// The accessibility translator's token delegate: it keeps which CoreSimulator device each
// snapshot token stands for and forwards the translator's requests to that device, waiting for
// each answer a bounded time on its serial callback queue "com.kelmora.accessibility.callback".
//
// A snapshot may give its token a deadline: a request after it is not sent (it answers none at
// once), and a wait never runs past it. The dispatcher notes which tokens had a request that
// went unanswered for the whole bound, and keeps the last such request, so that the device can be asked again later
// without a snapshot (`sendProbe`).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objc/object.hpp"
#include "platform/objc/value.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::native::accessibility {

inline constexpr std::string_view kAccessibilityCallbackQueueLabel = "com.kelmora.accessibility.callback";
inline constexpr std::chrono::milliseconds kTranslationWaitBound{5000};
//! How long a request must have waited when a snapshot's deadline cuts it to count as one the
//! device is too slow to answer.
inline constexpr std::chrono::milliseconds kSlowAnswerWait{1000};

class ZRPAccessibilityTranslationDispatcher
    : public std::enable_shared_from_this<ZRPAccessibilityTranslationDispatcher> {
  struct PrivateTag {};

 public:
  //! A dispatcher for `translator`; each device answer is awaited at most `wait_bound`.
  static std::shared_ptr<ZRPAccessibilityTranslationDispatcher> initWithTranslator(
      platform::objc::ObjectRef translator, std::chrono::milliseconds wait_bound = kTranslationWaitBound);
  ZRPAccessibilityTranslationDispatcher(PrivateTag, platform::objc::ObjectRef translator,
                                        std::chrono::milliseconds wait_bound);

  using Clock = std::chrono::steady_clock;

  //! Maps `token` to `device`, replacing an earlier device of that token; requests of the token
  //! end at `deadline` when one is given.
  void registerDevice(platform::objc::ObjectRef device, const std::string& token,
                      std::optional<Clock::time_point> deadline = std::nullopt);
  void unregisterToken(const std::string& token);
  //! A request of `token` went unanswered for the whole wait bound.
  bool requestTimedOut(const std::string& token);
  //! The last unanswered request of `token`, if any.
  std::optional<platform::objc::Value> unansweredRequest(const std::string& token);
  //! The last request of `token` whose wait the snapshot's deadline cut after it had been
  //! unanswered for `kSlowAnswerWait` or longer, if any: the device is too slow for the bound.
  //! (A request cut sooner says nothing: the deadline was used up elsewhere, in the queue or
  //! on earlier answers.)
  std::optional<platform::objc::Value> slowRequest(const std::string& token);
  //! Sends `request` to `device` once more without waiting; `answered` runs on the callback
  //! queue when (and only if) the device answers it.
  void sendProbe(const platform::objc::ObjectRef& device, const platform::objc::Value& request,
                 std::function<void()> answered);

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
  //! What one token's snapshot asks of its requests, and what became of them.
  struct TokenRead {
    std::optional<Clock::time_point> deadline;
    std::optional<platform::objc::Value> unanswered;
    std::optional<platform::objc::Value> slow;
  };

  platform::objc::ObjectRef device_for(const std::string& token, std::optional<Clock::time_point>& deadline);
  void note_unanswered(const std::string& token, const platform::objc::Value& request);
  void note_slow(const std::string& token, const platform::objc::Value& request);
  //! Sends `request` to `device` with a handler that runs `answered` with the response.
  bool send(const platform::objc::ObjectRef& device, const platform::objc::Value& request,
            std::function<void(const platform::objc::Value&)> answered);

  platform::objc::ObjectRef _translator;
  std::shared_ptr<platform::dispatch::SerialQueue> _callbackQueue;
  std::map<std::string, platform::objc::ObjectRef, std::less<>> _devicesByToken;
  std::map<std::string, TokenRead, std::less<>> reads_;
  std::mutex mutex_;
  std::atomic<std::int64_t> wait_bound_ms_;
  platform::objc::ObjectRef delegate_;
};

}  // namespace kelmora::native::accessibility

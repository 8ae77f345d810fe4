/*
 * Turns the client's asynchronous send into a blocking call. The message goes out by selector, and
 * the calling thread then sleeps on a semaphore until the completion block signals or the time is
 * up. Block and waiter pass the error text through one shared object guarded by a mutex.
 */
#include "native/display/hid_delivery.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/coresim/queue_object.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/objc/block.hpp"

namespace kelmora::native::display {

namespace objc = platform::objc;

BridgeResult<void> VQSendHIDMessage(const objc::ObjectRef& client, void* message, bool free_when_done) {
  // Without a client nobody else would free the message, so it is freed here when ownership came
  // with it.
  if (!client || !message) {
    if (message && free_when_done) std::free(message);
    return VQMakeError(5, "Private SimulatorKit HID transport was unavailable.");
  }
  // Shared with the completion, which may come after the wait gave up.
  struct Completion {
    platform::dispatch::Semaphore done;
    std::mutex mutex;
    std::optional<std::string> error;
  };
  auto completion = std::make_shared<Completion>();
  auto block = objc::make_block([completion](const objc::Args& args) {
    {
      std::lock_guard lock(completion->mutex);
      // No argument leaves error empty, which the waiter reads as success.
      if (const auto* text = args[0].get<std::string>()) completion->error = *text;
      else if (!args[0].is_none()) completion->error = args[0].description();
    }
    // Signalled after the lock is released, so the woken waiter need not block on the mutex.
    completion->done.signal();
  });
  auto sent = client->invoke("sendWithMessage:freeWhenDone:completionQueue:completion:",
                             {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message)), free_when_done,
                              platform::coresim::global_queue_object(), block});
  if (!sent.ok()) return VQPlatformError(sent.error());
  if (!completion->done.wait_for(std::chrono::seconds(3)))
    return VQMakeError(5, "Timed out waiting for SimulatorKit HID delivery.");
  std::lock_guard lock(completion->mutex);
  if (completion->error) return NativeError{"com.apple.SimulatorKit.HID", 5, *completion->error};
  return {};
}

}  // namespace kelmora::native::display

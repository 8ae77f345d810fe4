/*
 * Carries display frames from the bridge through the encoder to registered listeners. The bridge
 * reports to the Core, which notes size and readiness on the serial state queue and passes the
 * picture to the encoder; the encoded result comes back as another task on that queue, gets its
 * number and goes to each listener. The session's state getters and listener changes use the same
 * queue synchronously, so they see the effect of tasks queued before them. Core and encoder refer
 * to each other weakly, while queued tasks keep the Core alive. Input calls bypass the queue and
 * go straight to the bridge.
 */
#include "native/session/private_simulator_session.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/display/objc_calls.hpp"
#include "platform/dispatch/semaphore.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::session {
namespace {

namespace dispatch = platform::dispatch;
using display::BridgeResult;
using display::DisplaySize;
using display::VQPrivateSimulatorDisplayBridge;
using PixelBufferPtr = std::shared_ptr<platform::media::PixelBuffer>;

NativeError session_error(std::int64_t code, std::string description) {
  return NativeError{std::string(kPrivateSimulatorSessionDomain), code, std::move(description)};
}

std::string ready_status(double width, double height) {
  char text[96];
  std::snprintf(text, sizeof text, "Private display ready (%.0fx%.0f)", width, height);
  return text;
}

}  // namespace

// Compares without regard to ASCII case, so "Began" gives 0, while the error quotes the phase as
// the caller spelled it.
BridgeResult<std::uint32_t> touchPhaseFromString(std::string_view phase) {
  const std::string lowered = text::ascii_lower(phase);
  if (lowered == "began") return 0u;
  if (lowered == "moved") return 1u;
  if (lowered == "ended") return 2u;
  if (lowered == "cancelled") return 3u;
  return session_error(1, "Unsupported touch phase `" + std::string(phase) + "`.");
}

// What the bridge's, the encoder's and the state queue's tasks share: everything below the
// queue pointers is read and written only on the state queue. Its release is trivial, so it may
// happen on any of those queues.
class ZRPPrivateSimulatorSession::Core final : public display::VQPrivateSimulatorDisplayBridgeDelegate,
                                               public std::enable_shared_from_this<Core> {
 public:
  // Held through shared pointers, so a snapshot taken for delivery and the list see the same
  // `registered` flag.
  struct Listener {
    ListenerToken token;
    FrameListener call;
    //! Cleared on the state queue at removal, so a frame already being handed out skips it.
    bool registered = true;
  };

  struct EndListener {
    ListenerToken token;
    std::function<void()> call;
    bool registered = true;
  };

  // Overwritten by each key frame and never cleared; its presence is what the first-frame wait
  // tests.
  struct LatestKeyFrame {
    std::shared_ptr<const platform::media::BlockBuffer> data;
    std::uint64_t timestamp_us = 0;
    std::optional<std::string> codec;
    std::optional<std::vector<std::uint8_t>> decoder_config;
    DisplaySize dimensions;
    std::uint64_t sequence = 0;
  };

  // The queue is held weakly because its tasks own the core: a strong pointer would let pending
  // tasks keep their own queue alive.
  Core(std::weak_ptr<dispatch::SerialQueue> queue, std::string status, bool ready) : queue_(std::move(queue)) {
    display_status_ = std::move(status);
    display_ready_ = ready;
  }

  void set_encoder(std::weak_ptr<encoder::H264Encoder> encoder) { encoder_ = std::move(encoder); }
  // Unlike the queue's state, this flag is atomic and may be cleared on any thread; frames not yet
  // handed out are then dropped.
  void close() { open_ = false; }

  // Queues `task` on the state queue; nothing when the session is gone.
  template <class F>
  void on_state_queue(F task) {
    auto queue = queue_.lock();
    if (!queue) return;
    queue->async([self = shared_from_this(), task = std::move(task)]() mutable { task(*self); });
  }

  //! A display frame (bridge delivery, refresh, priming): state first, then the encoder.
  void take_frame(const PixelBufferPtr& frame) {
    if (!frame || !open_) return;
    const DisplaySize size{static_cast<double>(frame->width()), static_cast<double>(frame->height())};
    // Queued before the encoder gets the picture, so the size and readiness are in place when the
    // encoded form of this frame is delivered.
    on_state_queue([size](Core& core) {
      core.display_size_ = size;
      core.display_ready_ = true;
      core.display_status_ = ready_status(size.width, size.height);
      core.signal_readiness_if_needed();
    });
    if (auto encoder = encoder_.lock()) encoder->encode_pixel_buffer(frame);
  }

  void signal_readiness_if_needed() {
    // One signal at most is ever given, and a display that turns unready later does not take it
    // back.
    if (did_signal_readiness_ || !display_ready_) return;
    did_signal_readiness_ = true;
    readiness_.signal();
  }

  //! An encoded frame, on the state queue.
  void deliver(const encoder::EncodedFrame& frame) {
    if (!open_) return;
    // Counts from 1 and advances without listeners too, so a listener that joins after five frames
    // starts at number 6.
    const std::uint64_t sequence = ++sequence_;
    if (frame.key_frame) {
      latest_key_frame_ = LatestKeyFrame{frame.sample, frame.pts_us, frame.codec, frame.decoder_config,
                                         DisplaySize{frame.width, frame.height}, sequence};
    }
    if (listeners_.empty()) return;
    // A listener may remove itself or another one (inline, on this queue) while frames go out.
    const auto snapshot = listeners_;
    // The flag is read just before each call, so a listener removed by an earlier one in this
    // round is skipped; one added now gets its first frame next time.
    for (const auto& listener : snapshot)
      if (listener->registered) listener->call(frame, sequence);
  }

  // Delegate (status on the main thread, frames on the bridge's delegate-frame queue).
  void didChangeDisplayStatus(VQPrivateSimulatorDisplayBridge&, const std::string& status, bool is_ready) override {
    on_state_queue([status, is_ready](Core& core) {
      core.display_status_ = status;
      core.display_ready_ = is_ready;
      core.signal_readiness_if_needed();
    });
  }
  void didUpdateFrame(VQPrivateSimulatorDisplayBridge&, const PixelBufferPtr& frame) override { take_frame(frame); }
  // The display is gone for good: no frame is taken or handed out any more, a start waiting for
  // readiness returns (not ready), and the end listeners run once.
  void didLoseDisplay(VQPrivateSimulatorDisplayBridge&) override {
    on_state_queue([](Core& core) { core.end_display(); });
  }

  //! On the state queue.
  void end_display() {
    if (display_ended_) return;
    display_ended_ = true;
    open_ = false;
    display_ready_ = false;
    if (!did_signal_readiness_) {
      did_signal_readiness_ = true;
      readiness_.signal();
    }
    const auto snapshot = end_listeners_;
    end_listeners_.clear();
    for (const auto& listener : snapshot)
      if (listener->registered) listener->call();
  }

  dispatch::Semaphore& readiness() { return readiness_; }

  // State queue only.
  std::string display_status_;
  DisplaySize display_size_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::vector<std::shared_ptr<EndListener>> end_listeners_;
  bool display_ended_ = false;
  std::uint64_t sequence_ = 0;
  std::optional<LatestKeyFrame> latest_key_frame_;
  bool display_ready_ = false;
  bool did_signal_readiness_ = false;

 private:
  const std::weak_ptr<dispatch::SerialQueue> queue_;
  std::weak_ptr<encoder::H264Encoder> encoder_;
  std::atomic<bool> open_{true};
  dispatch::Semaphore readiness_{0};
};

BridgeResult<std::shared_ptr<ZRPPrivateSimulatorSession>> ZRPPrivateSimulatorSession::initWithUDID(
    const std::string& udid, const std::string& simulator_name, encoder::H264Encoder::Options encoder_options) {
  auto attached = VQPrivateSimulatorDisplayBridge::initWithUDID(udid, true);
  if (!attached.ok()) return std::move(attached).error();
  if (!*attached) return session_error(1, "Unable to initialize the private simulator display bridge.");
  auto session = std::make_shared<ZRPPrivateSimulatorSession>(PrivateTag{}, udid, simulator_name, std::move(*attached));

  auto& bridge = *session->bridge_;
  std::string status = bridge.displayStatus();
  // The order matters: the core needs the queue, the encoder's callback needs the core, and the
  // delegate goes in last, when a frame can already pass through all three.
  session->state_queue_ = dispatch::SerialQueue::create("com.kelmora.private-session.state");
  session->core_ = std::make_shared<Core>(session->state_queue_,
                                          status.empty() ? "Initializing private simulator display" : status,
                                          bridge.isDisplayReady());
  std::weak_ptr<Core> weak_core = session->core_;
  session->encoder_ = encoder::H264Encoder::create(
      [weak_core](const encoder::EncodedFrame& frame) {
        auto core = weak_core.lock();
        // Frames without data stop here and never use up a sequence number. The rest are copied
        // into the task, which may run after this callback has returned.
        if (!core || !frame.sample || frame.sample->size() == 0) return;
        core->on_state_queue([frame](Core& c) { c.deliver(frame); });
      },
      std::move(encoder_options));
  session->core_->set_encoder(session->encoder_);
  bridge.setDelegate(session->core_);

  // Prime from what the bridge already has.
  status = bridge.displayStatus();
  // Read again after the delegate is set, since a change made between the first reading and that
  // moment was reported to nobody here.
  const bool ready = bridge.isDisplayReady();
  session->core_->on_state_queue([status, ready](Core& core) {
    if (!status.empty()) core.display_status_ = status;
    core.display_ready_ = ready;
    core.signal_readiness_if_needed();
  });
  // Queued behind the status task above, so a picture already held by the bridge leaves the
  // display ready even if the bridge said otherwise.
  if (auto frame = bridge.copyPixelBuffer()) session->core_->take_frame(frame);
  return session;
}

ZRPPrivateSimulatorSession::ZRPPrivateSimulatorSession(PrivateTag, std::string udid, std::string simulator_name,
                                                       std::shared_ptr<VQPrivateSimulatorDisplayBridge> bridge)
    : udid_(std::move(udid)), simulator_name_(std::move(simulator_name)), bridge_(std::move(bridge)) {}

ZRPPrivateSimulatorSession::~ZRPPrivateSimulatorSession() {
  disconnect();
  // Dropping the queue here ends its worker after the task it runs (inline when that task is
  // the caller): queued tasks share only the core.
}

bool ZRPPrivateSimulatorSession::waitUntilReadyWithTimeout(double seconds) {
  if (isDisplayReady()) return true;
  // Zero, negative and NaN limits all become 0, which makes this a zero-length wait.
  const auto limit = std::chrono::duration_cast<dispatch::Semaphore::Clock::duration>(
      std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  if (core_->readiness().wait_for(limit)) return true;
  // The single signal may have been used up by an earlier wait, so the state itself is asked once
  // more.
  return isDisplayReady();
}

bool ZRPPrivateSimulatorSession::waitForFirstEncodedFrameWithTimeout(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(seconds > 0 ? seconds : 0));
  refreshCurrentFrame();
  encoder_->request_key_frame();
  auto has_key_frame = [this] { return state_queue_->sync([&] { return core_->latest_key_frame_.has_value(); }); };
  // Polls every 10 ms, so a limit of 2 s allows roughly 200 looks at most; a limit of 0 skips the
  // loop.
  while (std::chrono::steady_clock::now() < deadline) {
    if (has_key_frame()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Catches a key frame that arrived during the last sleep.
  return has_key_frame();
}

// Sends the bridge's current picture through the usual path again, without waiting for the display
// to change; with no picture held it does nothing.
void ZRPPrivateSimulatorSession::refreshCurrentFrame() {
  if (auto frame = bridge_->copyPixelBuffer()) core_->take_frame(frame);
}

void ZRPPrivateSimulatorSession::requestKeyFrameRefresh() {
  // The request comes first, so that the picture sent next can be the one coded as a key frame.
  encoder_->request_key_frame();
  refreshCurrentFrame();
}

void ZRPPrivateSimulatorSession::requestFrameRefresh() { refreshCurrentFrame(); }

void ZRPPrivateSimulatorSession::reconfigureVideoEncoder() {
  encoder_->reconfigure_for_stream_quality_change();
  encoder_->request_key_frame();
  refreshCurrentFrame();
}

void ZRPPrivateSimulatorSession::setClientForeground(bool foreground) {
  encoder_->set_client_foreground(foreground);
  if (!foreground) return;
  encoder_->request_key_frame();
  refreshCurrentFrame();
}

nlohmann::ordered_json ZRPPrivateSimulatorSession::videoEncoderStats() { return encoder_->stats_representation(); }

ListenerToken ZRPPrivateSimulatorSession::addEncodedFrameListener(FrameListener listener) {
  ListenerToken token{display::new_uuid_text()};
  // An empty listener still gets a token, which matches no entry when it is removed.
  if (!listener) return token;
  auto entry = std::make_shared<Core::Listener>(Core::Listener{token, std::move(listener)});
  // Listed before the key frame is requested: the other way round, that frame could pass before
  // the newcomer is registered, and decoding cannot begin with a dependent frame.
  state_queue_->sync([&] { core_->listeners_.push_back(std::move(entry)); });
  encoder_->request_key_frame();
  refreshCurrentFrame();
  return token;
}

// Called from another thread, this waits for a delivery in progress, since the queue runs one task
// at a time; after it returns the listener is not called again. An unknown token changes nothing.
void ZRPPrivateSimulatorSession::removeEncodedFrameListener(const ListenerToken& token) {
  state_queue_->sync([&] {
    auto& listeners = core_->listeners_;
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      if ((*it)->token == token) {
        (*it)->registered = false;
        listeners.erase(it);
        return;
      }
    }
  });
}

ListenerToken ZRPPrivateSimulatorSession::addDisplayEndListener(std::function<void()> listener) {
  ListenerToken token{display::new_uuid_text()};
  if (!listener) return token;
  auto entry = std::make_shared<Core::EndListener>(Core::EndListener{token, std::move(listener)});
  state_queue_->sync([&] {
    // Decided on the state queue, so the display cannot end between this test and the
    // registration.
    if (!core_->display_ended_) {
      core_->end_listeners_.push_back(std::move(entry));
      return;
    }
    // Already over: the listener hears of it from the state queue, like every other one.
    core_->end_listeners_.push_back(entry);
    // The entry stays listed until this task runs, so a removal in between finds it and clears the
    // flag, and the call is skipped.
    core_->on_state_queue([entry](Core& core) {
      std::erase(core.end_listeners_, entry);
      if (entry->registered) entry->call();
    });
  });
  return token;
}

void ZRPPrivateSimulatorSession::removeDisplayEndListener(const ListenerToken& token) {
  state_queue_->sync([&] {
    // Clearing the flag matters for an entry whose late call is already queued: the task owns the
    // entry and would run it although it left the list.
    std::erase_if(core_->end_listeners_, [&](const std::shared_ptr<Core::EndListener>& listener) {
      if (listener->token != token) return false;
      listener->registered = false;
      return true;
    });
  });
}

bool ZRPPrivateSimulatorSession::displayEnded() {
  return state_queue_->sync([&] { return core_->display_ended_; });
}

bool ZRPPrivateSimulatorSession::isDisplayReady() {
  return state_queue_->sync([&] { return core_->display_ready_; });
}

std::string ZRPPrivateSimulatorSession::displayStatus() {
  return state_queue_->sync([&] { return core_->display_status_; });
}

DisplaySize ZRPPrivateSimulatorSession::displaySize() {
  return state_queue_->sync([&] { return core_->display_size_; });
}

// Number of the last encoded frame; 0 until one is delivered.
std::uint64_t ZRPPrivateSimulatorSession::frameSequence() {
  return state_queue_->sync([&] { return core_->sequence_; });
}

int ZRPPrivateSimulatorSession::rotationQuarterTurns() { return bridge_->rotationQuarterTurns(); }

void ZRPPrivateSimulatorSession::disconnect() {
  // The exchange lets one caller through, so an explicit call followed by the destructor shuts
  // down once.
  if (disconnected_.exchange(true)) return;
  // Closing the core first drops frames that still arrive while the bridge and the encoder shut
  // down. The queue keeps running, so state getters and listener removal work afterwards.
  core_->close();
  bridge_->disconnect();
  bridge_->setDelegate({});
  encoder_->invalidate();
}

// --- Input ---------------------------------------------------------------------------------

BridgeResult<void> ZRPPrivateSimulatorSession::sendTouchWithNormalizedX(double x, double y, std::string_view phase) {
  auto number = touchPhaseFromString(phase);
  if (!number.ok()) return std::move(number).error();
  return bridge_->sendTouchAtNormalizedX(x, y, *number);
}

BridgeResult<void> ZRPPrivateSimulatorSession::sendEdgeTouchWithNormalizedX(double x, double y, std::string_view phase,
                                                                            std::int64_t edge) {
  auto number = touchPhaseFromString(phase);
  if (!number.ok()) return std::move(number).error();
  // Edges outside 1 to 4 become 0: 3 stays 3, while 5 and -1 give 0.
  return bridge_->sendEdgeTouchAtNormalizedX(x, y, *number, edge >= 1 && edge <= 4 ? edge : 0);
}

BridgeResult<void> ZRPPrivateSimulatorSession::sendMultiTouchWithNormalizedX1(double x1, double y1, double x2, double y2,
                                                                              std::string_view phase) {
  auto number = touchPhaseFromString(phase);
  if (!number.ok()) return std::move(number).error();
  return bridge_->sendMultiTouchAtNormalizedX1(x1, y1, x2, y2, *number);
}

BridgeResult<void> ZRPPrivateSimulatorSession::sendKeyCode(std::uint16_t key_code, std::uint64_t modifiers) {
  // The bridge's modifier words are 32 bits wide; the C interface passes no more.
  return bridge_->sendKeyCode(key_code, static_cast<std::uint32_t>(modifiers));
}

BridgeResult<void> ZRPPrivateSimulatorSession::pressHomeButton() { return bridge_->pressHomeButton(); }

BridgeResult<void> ZRPPrivateSimulatorSession::pressHardwareButtonNamed(const std::string& name,
                                                                        std::uint64_t duration_ms) {
  // Capped instead of cut to its low 32 bits: 5000000000 becomes 4294967295, where a plain cast
  // would give 705032704.
  const auto clamped = duration_ms > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(duration_ms);
  return bridge_->pressHardwareButtonNamed(name, clamped);
}

BridgeResult<void> ZRPPrivateSimulatorSession::sendHardwareButtonNamed(const std::string& name, bool pressed,
                                                                       std::optional<std::uint32_t> usage_page,
                                                                       std::optional<std::uint32_t> usage) {
  return bridge_->sendHardwareButtonNamed(name, pressed, usage_page, usage);
}

BridgeResult<void> ZRPPrivateSimulatorSession::rotateDigitalCrownByDelta(double delta) {
  return bridge_->rotateDigitalCrownByDelta(delta);
}

// These return the bridge's own result unchanged and involve neither the state queue nor the
// encoder.
BridgeResult<void> ZRPPrivateSimulatorSession::openAppSwitcher() { return bridge_->openAppSwitcher(); }
BridgeResult<void> ZRPPrivateSimulatorSession::rotateRight() { return bridge_->rotateRight(); }
BridgeResult<void> ZRPPrivateSimulatorSession::rotateLeft() { return bridge_->rotateLeft(); }

}  // namespace kelmora::native::session

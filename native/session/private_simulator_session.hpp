#pragma once
// The live display session of one booted simulator: a display bridge attached to the
// simulator's screen (this session's core is its delegate) and an H.264 encoder fed with every
// display frame. Encoded frames are numbered from 1 and handed to every registered listener on
// the state queue "com.kelmora.private-session.state", which also owns readiness, status, size
// and the latest key frame. Input goes straight to the bridge.
//
// Nothing that runs on the bridge's, the encoder's or the state queue holds the session itself:
// those tasks share only the session's core (state, listeners, readiness), so the session is
// always released by its owner's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "native/display/display_bridge.hpp"
#include "native/display/private_frameworks.hpp"
#include "native/encoder/encoded_frame.hpp"
#include "native/encoder/h264_encoder.hpp"

namespace kelmora::platform::dispatch {
class SerialQueue;
}

namespace kelmora::native::session {

inline constexpr std::string_view kPrivateSimulatorSessionDomain = "KelMora.PrivateSimulatorSession";

//! A registered listener's token (a UUID text).
struct ListenerToken {
  std::string uuid;
  bool operator==(const ListenerToken&) const = default;
};

//! Touch phase words, compared lower-cased: "began" 0, "moved" 1, "ended" 2, "cancelled" 3;
//! anything else is "Unsupported touch phase `<word>`." (code 1 of the session domain).
display::BridgeResult<std::uint32_t> touchPhaseFromString(std::string_view phase);

class ZRPPrivateSimulatorSession {
  struct PrivateTag {};

 public:
  //! Called on the state queue with each encoded frame and its sequence; must not wait for the
  //! state queue (it runs there).
  using FrameListener = std::function<void(const encoder::EncodedFrame& frame, std::uint64_t sequence)>;

  //! Attaches the display of `udid` (blocks up to about 12 s, needs the main thread's slices)
  //! and creates the encoder. `encoder_options` is for tests (clock, mode).
  static display::BridgeResult<std::shared_ptr<ZRPPrivateSimulatorSession>> initWithUDID(
      const std::string& udid, const std::string& simulator_name, encoder::H264Encoder::Options encoder_options = {});

  ZRPPrivateSimulatorSession(PrivateTag, std::string udid, std::string simulator_name,
                             std::shared_ptr<display::VQPrivateSimulatorDisplayBridge> bridge);
  //! Disconnects when not yet done.
  ~ZRPPrivateSimulatorSession();
  ZRPPrivateSimulatorSession(const ZRPPrivateSimulatorSession&) = delete;
  ZRPPrivateSimulatorSession& operator=(const ZRPPrivateSimulatorSession&) = delete;

  const std::string& udid() const { return udid_; }
  const std::string& simulatorName() const { return simulator_name_; }

  //! True when the display is or becomes ready within `seconds`.
  bool waitUntilReadyWithTimeout(double seconds);
  //! True once a key frame has come out, within `seconds` (polled every 10 ms).
  bool waitForFirstEncodedFrameWithTimeout(double seconds);

  //! Feeds the bridge's current frame to the encoder again (nothing when there is none).
  void refreshCurrentFrame();
  void requestKeyFrameRefresh();
  void requestFrameRefresh();
  void reconfigureVideoEncoder();
  void setClientForeground(bool foreground);
  nlohmann::ordered_json videoEncoderStats();

  //! Registers `listener` (a null one only gets a token), then asks for a key frame and
  //! refreshes, so the listener soon gets a decodable frame. Waits for the state queue
  //! (inline on it).
  ListenerToken addEncodedFrameListener(FrameListener listener);
  //! Once this returns the listener is never called again; a call in progress on the state
  //! queue is waited for (inline, and effective at once, when called from the state queue).
  void removeEncodedFrameListener(const ListenerToken& token);

  //! Registers `listener` to run once, on the state queue, when the display goes away for good
  //! (the device stopped running); soon after, when it already has. Same waiting rules as the
  //! frame listeners.
  ListenerToken addDisplayEndListener(std::function<void()> listener);
  //! Once this returns the end listener is never called.
  void removeDisplayEndListener(const ListenerToken& token);
  //! The display went away for good.
  bool displayEnded();

  bool isDisplayReady();
  std::string displayStatus();
  display::DisplaySize displaySize();
  std::uint64_t frameSequence();
  int rotationQuarterTurns();

  //! Stops the bridge's display delivery, drops its delegate and invalidates the encoder.
  void disconnect();

  // Input, forwarded to the bridge with its result.
  display::BridgeResult<void> sendTouchWithNormalizedX(double x, double y, std::string_view phase);
  display::BridgeResult<void> sendEdgeTouchWithNormalizedX(double x, double y, std::string_view phase,
                                                           std::int64_t edge);
  display::BridgeResult<void> sendMultiTouchWithNormalizedX1(double x1, double y1, double x2, double y2,
                                                             std::string_view phase);
  display::BridgeResult<void> sendKeyCode(std::uint16_t key_code, std::uint64_t modifiers);
  display::BridgeResult<void> pressHomeButton();
  display::BridgeResult<void> pressHardwareButtonNamed(const std::string& name, std::uint64_t duration_ms);
  display::BridgeResult<void> sendHardwareButtonNamed(const std::string& name, bool pressed,
                                                      std::optional<std::uint32_t> usage_page,
                                                      std::optional<std::uint32_t> usage);
  display::BridgeResult<void> rotateDigitalCrownByDelta(double delta);
  display::BridgeResult<void> openAppSwitcher();
  display::BridgeResult<void> rotateRight();
  display::BridgeResult<void> rotateLeft();

 private:
  class Core;

  const std::string udid_;
  const std::string simulator_name_;
  std::shared_ptr<display::VQPrivateSimulatorDisplayBridge> bridge_;
  std::shared_ptr<platform::dispatch::SerialQueue> state_queue_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<encoder::H264Encoder> encoder_;
  std::atomic<bool> disconnected_{false};
};

}  // namespace kelmora::native::session

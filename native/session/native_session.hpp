#pragma once
// The object behind a streaming-session handle of the C interface: finds the simulator's name,
// owns its private simulator session, starts it with two bounded waits, and hands every encoded
// frame to the one C frame callback as a `zrp_native_frame` (on the private session's state
// queue). Input and control calls are forwarded unchanged.
//
// The registered listener holds only the callback and its user pointer, never this object, so
// a frame callback never performs this object's last release.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "native/display/private_frameworks.hpp"
#include "native/runtime/ref_counted.hpp"
#include "native/session/private_simulator_session.hpp"
#include "zrp_native.h"

namespace kelmora::native::session {

inline constexpr std::string_view kNativeSessionDomain = "KelMora.NativeSession";

class ZRPNativeSession final : public RefCounted {
 public:
  struct Options {
    //! The two waits of `start`, in seconds.
    double ready_timeout_s = 10.0;
    double first_frame_timeout_s = 2.0;
    //! For tests (clock, mode); passed to the private session's encoder.
    encoder::H264Encoder::Options encoder;
  };

  //! Looks the simulator up in the simulator list, then attaches its display (blocks up to
  //! about 12 s). The error of the lookup or of the attachment on failure.
  static display::BridgeResult<Ref<ZRPNativeSession>> initWithUDID(const std::string& udid, Options options);
  static display::BridgeResult<Ref<ZRPNativeSession>> initWithUDID(const std::string& udid) {
    return initWithUDID(udid, Options{});
  }

  //! Waits for the display (code 1 on time-out), asks for a key frame and waits for it (code 2).
  //! A failed start may be retried.
  display::BridgeResult<void> start();

  //! Installs, replaces (null: removes) the callback and its user pointer as one pair. A call
  //! of the previous callback in progress is waited for; once this returns it is never called
  //! again. Must not be called from the callback itself.
  void setFrameCallback(zrp_native_frame_callback callback, void* user_data);
  //! Installs, replaces (null: removes) the end callback and its user pointer: called once, on
  //! the private session's state queue, when the simulator's display went away for good; soon
  //! after this call when it already has. Same waiting rules as `setFrameCallback`.
  void setEndCallback(zrp_native_session_end_callback callback, void* user_data);
  //! Removes the listeners and disconnects the private session; also run at release.
  void disconnect();

  const std::string& udid() const { return udid_; }
  const std::shared_ptr<ZRPPrivateSimulatorSession>& session() const { return session_; }

  void requestRefresh() { session_->requestFrameRefresh(); }
  void requestKeyFrame() { session_->requestKeyFrameRefresh(); }
  void reconfigureVideoEncoder() { session_->reconfigureVideoEncoder(); }
  void setClientForeground(bool foreground) { session_->setClientForeground(foreground); }
  nlohmann::ordered_json videoEncoderStats() { return session_->videoEncoderStats(); }
  std::int64_t rotationQuarterTurns() { return session_->rotationQuarterTurns(); }

  display::BridgeResult<void> sendTouchAtX(double x, double y, std::string_view phase) {
    return session_->sendTouchWithNormalizedX(x, y, phase);
  }
  display::BridgeResult<void> sendEdgeTouchAtX(double x, double y, std::string_view phase, std::int64_t edge) {
    return session_->sendEdgeTouchWithNormalizedX(x, y, phase, edge);
  }
  display::BridgeResult<void> sendMultiTouchAtX1(double x1, double y1, double x2, double y2, std::string_view phase) {
    return session_->sendMultiTouchWithNormalizedX1(x1, y1, x2, y2, phase);
  }
  display::BridgeResult<void> sendKeyCode(std::uint16_t key_code, std::uint32_t modifiers) {
    return session_->sendKeyCode(key_code, modifiers);
  }
  display::BridgeResult<void> pressHome() { return session_->pressHomeButton(); }
  display::BridgeResult<void> pressHardwareButtonNamed(const std::string& name, std::uint64_t duration_ms) {
    return session_->pressHardwareButtonNamed(name, duration_ms);
  }
  display::BridgeResult<void> sendHardwareButtonNamed(const std::string& name, bool pressed,
                                                      std::optional<std::uint32_t> usage_page,
                                                      std::optional<std::uint32_t> usage) {
    return session_->sendHardwareButtonNamed(name, pressed, usage_page, usage);
  }
  display::BridgeResult<void> rotateDigitalCrownByDelta(double delta) {
    return session_->rotateDigitalCrownByDelta(delta);
  }
  display::BridgeResult<void> openAppSwitcher() { return session_->openAppSwitcher(); }
  display::BridgeResult<void> rotateRight() { return session_->rotateRight(); }
  display::BridgeResult<void> rotateLeft() { return session_->rotateLeft(); }

 private:
  ZRPNativeSession(std::string udid, std::shared_ptr<ZRPPrivateSimulatorSession> session, Options options);
  ~ZRPNativeSession() override;

  // Remove the current listeners, if any (with `mutex_` held).
  void remove_listener_locked();
  void remove_end_listener_locked();

  const std::string udid_;
  const std::shared_ptr<ZRPPrivateSimulatorSession> session_;
  const double ready_timeout_s_;
  const double first_frame_timeout_s_;

  std::mutex mutex_;
  std::optional<ListenerToken> listener_token_;
  std::optional<ListenerToken> end_token_;
};

}  // namespace kelmora::native::session

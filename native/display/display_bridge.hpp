#pragma once
// A headless attachment to one booted simulator: the CoreSimulator device and SimulatorKit's
// HID client for input and, when asked, the device's screen without any visible window, whose
// frames and status changes go to a delegate. One serial callback queue owns the bridge's
// state: every public operation (except the named button press) runs its body there, inline
// when already on it. Bridges are shared (`std::shared_ptr`); callbacks hold them weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/display/private_frameworks.hpp"
#include "platform/dispatch/serial_queue.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::platform::coresim {
class Surface;
}

namespace kelmora::native::display {

class VQPrivateSimulatorDisplayBridge;

struct DisplaySize {
  double width = 0;
  double height = 0;
};

//! The bridge's delegate: status changes arrive on the main thread, frames (the newest only)
//! on the delegate-frame queue.
class VQPrivateSimulatorDisplayBridgeDelegate {
 public:
  virtual ~VQPrivateSimulatorDisplayBridgeDelegate() = default;
  virtual void didChangeDisplayStatus(VQPrivateSimulatorDisplayBridge& bridge, const std::string& status,
                                      bool is_ready) = 0;
  virtual void didUpdateFrame(VQPrivateSimulatorDisplayBridge& bridge,
                              const std::shared_ptr<platform::media::PixelBuffer>& frame) = 0;
  //! The attached screen went away for good (the device stopped running); called once, on the
  //! callback queue, after the status change. Must not wait for the bridge.
  virtual void didLoseDisplay(VQPrivateSimulatorDisplayBridge&) {}
};

//! One control of the device chrome.
struct VQPrivateSimulatorChromeButton {
  std::string identifier;
  std::string title;
  std::string toolTip;
  std::string accessibilityLabel;
  std::string summary;
};

class VQPrivateSimulatorDisplayBridge : public std::enable_shared_from_this<VQPrivateSimulatorDisplayBridge> {
  struct PrivateTag {};

 public:
  //! Attaches to the simulator `udid` (exact, case-sensitive). With the display this blocks for
  //! up to about 12 s and needs the main thread turning its run loop (unless called on it).
  //! `device_found`, when given, runs once the device is found, before the HID client and its
  //! warm-up; without the display nothing after it fails.
  static BridgeResult<std::shared_ptr<VQPrivateSimulatorDisplayBridge>> initWithUDID(
      const std::string& udid, bool attach_display, const std::function<void()>& device_found = {});
  explicit VQPrivateSimulatorDisplayBridge(PrivateTag, std::string udid);
  ~VQPrivateSimulatorDisplayBridge();
  VQPrivateSimulatorDisplayBridge(const VQPrivateSimulatorDisplayBridge&) = delete;
  VQPrivateSimulatorDisplayBridge& operator=(const VQPrivateSimulatorDisplayBridge&) = delete;

  // Display (frames and status).
  void setDelegate(std::weak_ptr<VQPrivateSimulatorDisplayBridgeDelegate> delegate);
  //! The latest frame, or none before the first surface and after `disconnect`.
  std::shared_ptr<platform::media::PixelBuffer> copyPixelBuffer();
  bool isDisplayReady();
  std::string displayStatus();
  DisplaySize displaySize();
  //! Attaches SimulatorKit's own rendering when direct screen frames do not arrive.
  void activateDisplayIfNeeded();
  //! Unregisters the callbacks, drops the latest frame, closes the host window. Input keeps
  //! working.
  void disconnect();

  // Touch (normalized coordinates, clamped to 0..1; phases 0 began, 1 moved, 2 ended, 3 cancelled).
  BridgeResult<void> sendTouchAtNormalizedX(double x, double y, std::uint32_t phase);
  BridgeResult<void> sendEdgeTouchAtNormalizedX(double x, double y, std::uint32_t phase, std::int64_t edge);
  BridgeResult<void> sendMultiTouchAtNormalizedX1(double x1, double y1, double x2, double y2, std::uint32_t phase);
  //! Sets the pixel size touches map to; ignored unless both sides are finite and above 0.
  void updateInputDisplaySize(DisplaySize size);

  // Keys, buttons, crown.
  BridgeResult<void> sendKeyCode(std::uint16_t key_code, std::uint32_t modifiers);
  BridgeResult<void> sendKeyCodeDown(std::uint16_t key_code, bool down);
  //! A full press; sleeps on the caller's thread between the two edges.
  BridgeResult<void> pressHardwareButtonNamed(const std::string& name, std::uint32_t duration_ms);
  BridgeResult<void> sendHardwareButtonNamed(const std::string& name, bool pressed,
                                             std::optional<std::uint32_t> usage_page,
                                             std::optional<std::uint32_t> usage);
  BridgeResult<void> rotateDigitalCrownByDelta(double delta);

  // Home, App Switcher, chrome controls.
  std::vector<VQPrivateSimulatorChromeButton> availableChromeButtons();
  BridgeResult<void> pressHomeButton();
  BridgeResult<void> openAppSwitcher();

  // Rotation.
  BridgeResult<void> rotateByDegrees(double degrees);
  BridgeResult<void> rotateRight() { return rotateByDegrees(90); }
  BridgeResult<void> rotateLeft() { return rotateByDegrees(-90); }
  int rotationQuarterTurns();

  //! 0 default, 1 watch, 2 tv.
  int inputFamily() const { return input_family_; }

 private:
  // Runs `f` on the callback queue (inline when already there).
  template <class F>
  auto on_callback_queue(F&& f) {
    return callback_queue_->sync(std::forward<F>(f));
  }

  BridgeResult<void> attach(bool attach_display, const std::function<void()>& device_found);
  void prepare_display_view();
  void update_status(const std::string& status);
  void notify_delegate_of_status(const std::string& status, bool is_ready);
  void notify_delegate_of_frame(std::shared_ptr<platform::media::PixelBuffer> frame);
  void drain_pending_delegate_frames();
  void on_surfaces_changed(const platform::objc::Value& surface);
  void on_frame();
  void on_properties_changed(const platform::objc::Value& properties);
  void on_screen_will_disconnect(std::optional<std::uint32_t> screen_id);
  void correct_orientation_parity(DisplaySize size);
  void propagate_size_on_main(DisplaySize size);
  void post_attach_step();

  BridgeResult<void> send_touch_common(double x, double y, std::uint32_t phase, std::int64_t edge, bool edge_road,
                                       bool caller_is_main);
  BridgeResult<void> send_single_keyboard_event(std::uint16_t key_code, bool down);
  BridgeResult<void> send_button_edge_locked(const std::string& name, bool pressed,
                                             std::optional<std::uint32_t> usage_page,
                                             std::optional<std::uint32_t> usage);
  std::vector<platform::objc::ObjectRef> chrome_inputs();
  std::vector<platform::objc::ObjectRef> button_like_controls();
  BridgeResult<void> run_strategy_press(std::size_t index, bool double_press, bool& down_failed);
  bool try_send_integer_selectors(const platform::objc::ObjectRef& object, std::string_view label, std::int64_t code);

  const std::string udid_;
  std::shared_ptr<platform::dispatch::SerialQueue> callback_queue_;
  std::shared_ptr<platform::dispatch::SerialQueue> delegate_frame_queue_;

  // Owned by the callback queue (written before the bridge is shared, or on that queue).
  platform::objc::ObjectRef service_context_;
  platform::objc::ObjectRef device_;
  platform::objc::ObjectRef screen_adapter_host_;
  platform::objc::ObjectRef screen_adapter_;
  platform::objc::ObjectRef bootstrap_screen_;
  platform::objc::ObjectRef active_screen_;
  platform::objc::ObjectRef raw_screen_;
  platform::objc::ObjectRef hid_client_;
  platform::objc::ObjectRef digitizer_input_view_;
  platform::objc::ObjectRef headless_host_window_;
  platform::objc::ObjectRef headless_host_view_;
  platform::objc::ObjectRef display_view_;
  std::optional<std::string> screen_adapter_callback_uuid_;
  std::optional<std::string> screen_callback_uuid_;
  std::shared_ptr<platform::coresim::Surface> surface_;
  std::shared_ptr<platform::media::PixelBuffer> latest_pixel_buffer_;
  std::shared_ptr<platform::media::PixelBuffer> pending_delegate_pixel_buffer_;
  std::uint32_t active_screen_id_ = 0;
  DisplaySize display_pixel_size_;
  DisplaySize last_touch_point_;
  bool has_last_touch_point_ = false;
  bool has_logged_first_frame_ = false;
  bool is_activating_display_ = false;
  bool has_activated_display_ = false;
  bool digitizer_input_ready_ = false;
  bool delegate_frame_scheduled_ = false;
  bool display_lost_ = false;
  double device_rotation_degrees_ = 0;
  int input_family_ = 0;

  mutable std::mutex status_mutex_;
  std::string display_status_value_ = "Starting private CoreSimulator attach";
  std::weak_ptr<VQPrivateSimulatorDisplayBridgeDelegate> delegate_;
};

}  // namespace kelmora::native::display

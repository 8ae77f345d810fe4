#pragma once
// The owner of one streaming-session handle (created, not started) and every call the service
// makes on it. Move-only. `close` clears the frame handler (waiting for a delivery in
// progress), waits for the calls in progress and destroys the handle; calls made after it do
// nothing and fail with "Unknown native error.". The destructor closes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error/app_error.hpp"
#include "transport/packet.hpp"

struct zrp_native_session;

namespace kelmora::native::bridge {

class NativeSession {
 public:
  //! Receives every encoded frame as a packet, on the native layer's thread.
  using FrameHandler = std::function<void(transport::packet::SharedFramePacket)>;

  //! Takes over the caller's reference to a handle; null gives a closed session.
  explicit NativeSession(zrp_native_session* handle);
  NativeSession(NativeSession&& other) noexcept;
  NativeSession& operator=(NativeSession&& other) noexcept;
  NativeSession(const NativeSession&) = delete;
  NativeSession& operator=(const NativeSession&) = delete;
  ~NativeSession();

  //! Destroys the native session (blocking); idempotent.
  void close() noexcept;

  //! `Native` with the native text, or "Unknown native error.", on failure. Blocks up to about 12 s.
  error::AppResult<void> start() const;
  void request_refresh() const;
  void request_keyframe() const;
  void reconfigure_video_encoder() const;
  void set_client_foreground(bool foreground) const;
  //! 0..3; 0 once closed.
  std::uint32_t rotation_quarter_turns() const;
  //! Replaces the frame handler (an empty one stops delivery). Once this returns, the previous
  //! handler is not running and never runs again.
  void set_frame_handler(FrameHandler handler) const;
  //! Runs once, on the native layer's thread, when the simulator's display went away for good
  //! (the device stopped running); it must not call back into this session.
  using EndHandler = std::function<void()>;
  //! Replaces the end handler (an empty one removes it); same waiting rules as the frame handler.
  void set_end_handler(EndHandler handler) const;

  error::AppResult<void> press_home() const;
  error::AppResult<void> send_touch(std::string_view phase, double x, double y) const;
  error::AppResult<void> send_edge_touch(std::string_view phase, std::uint32_t edge, double x, double y) const;
  error::AppResult<void> send_multitouch(std::string_view phase, double x1, double y1, double x2, double y2) const;
  error::AppResult<void> send_key(std::uint16_t usage, std::uint32_t modifiers) const;
  error::AppResult<void> press_button(std::string_view button, std::uint32_t duration_ms) const;
  //! Usage page and usage reach the native layer only when both are given.
  error::AppResult<void> send_button(std::string_view button, bool pressed, std::optional<std::uint32_t> usage_page,
                                     std::optional<std::uint32_t> usage) const;
  //! A finite delta only; any device.
  error::AppResult<void> rotate_crown(double delta) const;
  error::AppResult<void> rotate_left() const;
  error::AppResult<void> rotate_right() const;
  error::AppResult<void> open_app_switcher() const;
  //! The encoder's statistics; an empty object when the call or its text fails, or once closed.
  nlohmann::json video_encoder_stats() const;

 private:
  struct State;
  template <class R, class F>
  R with_handle(R closed, F&& call) const;
  template <class F>
  error::AppResult<void> native_call(F&& call) const;
  std::unique_ptr<State> state_;
};

}  // namespace kelmora::native::bridge

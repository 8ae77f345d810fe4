#pragma once
// The owner of one streaming-session handle (created, not started). Move-only; dropping it
// first clears the frame callback, so no frame reaches the callback afterwards, then destroys
// the handle. The calls it does not wrap (start, refresh, key frames, foreground, encoder
// reconfiguration, rotation, frame callback) are made on `handle()` while the owner lives.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "error/app_error.hpp"

struct zrp_native_session;

namespace kelmora::native::bridge {

class NativeSession {
 public:
  //! Takes over the caller's reference to a non-null handle.
  explicit NativeSession(zrp_native_session* handle) noexcept : handle_(handle) {}
  NativeSession(NativeSession&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  NativeSession& operator=(NativeSession&& other) noexcept;
  NativeSession(const NativeSession&) = delete;
  NativeSession& operator=(const NativeSession&) = delete;
  ~NativeSession();

  zrp_native_session* handle() const noexcept { return handle_; }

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
  //! The encoder's statistics; an empty object when the call or its text fails.
  nlohmann::json video_encoder_stats() const;

 private:
  void release() noexcept;

  zrp_native_session* handle_;
};

}  // namespace kelmora::native::bridge

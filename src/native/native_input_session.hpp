#pragma once
// The owner of one persistent input handle: a bridge attached to one simulator (without its
// display) for as long as this value lives. Move-only; dropping it disconnects and releases the
// handle. Methods block for one C call each and may be called from any thread.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "error/app_error.hpp"

struct zrp_native_input;

namespace kelmora::native::bridge {

class NativeInputSession {
 public:
  //! Takes over the caller's reference to a non-null handle.
  explicit NativeInputSession(zrp_native_input* handle) noexcept : handle_(handle) {}
  NativeInputSession(NativeInputSession&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  NativeInputSession& operator=(NativeInputSession&& other) noexcept;
  NativeInputSession(const NativeInputSession&) = delete;
  NativeInputSession& operator=(const NativeInputSession&) = delete;
  ~NativeInputSession();

  error::AppResult<void> send_touch(std::string_view phase, double x, double y) const;
  error::AppResult<void> send_edge_touch(std::string_view phase, std::uint32_t edge, double x, double y) const;
  error::AppResult<void> send_multitouch(std::string_view phase, double x1, double y1, double x2, double y2) const;
  error::AppResult<void> send_key(std::uint16_t usage, std::uint32_t modifiers) const;
  error::AppResult<void> send_key_event(std::uint16_t usage, bool down) const;
  //! (width, height) in pixels when both are finite and greater than 0.
  std::optional<std::pair<double, double>> display_size() const;

 private:
  zrp_native_input* handle_;
};

}  // namespace kelmora::native::bridge

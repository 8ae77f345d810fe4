#include "native/native_session.hpp"

#include <cmath>

#include "native/c_text.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {
namespace {

// Reads the error slot only after the call (argument evaluation order is unspecified).
error::AppResult<void> outcome(bool ok, char** error_slot) {
  if (ok) return {};
  return take_error_or_unknown(*error_slot);
}

}  // namespace

NativeSession& NativeSession::operator=(NativeSession&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

NativeSession::~NativeSession() { release(); }

void NativeSession::release() noexcept {
  if (!handle_) return;
  zrp_native_session_set_frame_callback(handle_, nullptr, nullptr);
  zrp_native_session_destroy(std::exchange(handle_, nullptr));
}

error::AppResult<void> NativeSession::press_home() const {
  char* error = nullptr;
  return outcome(zrp_native_session_press_home(handle_, &error), &error);
}

error::AppResult<void> NativeSession::send_touch(std::string_view phase, double x, double y) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  char* error = nullptr;
  return outcome(zrp_native_session_send_touch(handle_, word->c_str(), x, y, &error), &error);
}

error::AppResult<void> NativeSession::send_edge_touch(std::string_view phase, std::uint32_t edge, double x,
                                                      double y) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  char* error = nullptr;
  return outcome(zrp_native_session_send_edge_touch(handle_, word->c_str(), edge, x, y, &error), &error);
}

error::AppResult<void> NativeSession::send_multitouch(std::string_view phase, double x1, double y1, double x2,
                                                      double y2) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  char* error = nullptr;
  return outcome(zrp_native_session_send_multitouch(handle_, word->c_str(), x1, y1, x2, y2, &error), &error);
}

error::AppResult<void> NativeSession::send_key(std::uint16_t usage, std::uint32_t modifiers) const {
  char* error = nullptr;
  return outcome(zrp_native_session_send_key(handle_, usage, modifiers, &error), &error);
}

error::AppResult<void> NativeSession::press_button(std::string_view button, std::uint32_t duration_ms) const {
  auto name = c_string(button);
  if (!name.ok()) return std::move(name).error();
  char* error = nullptr;
  return outcome(zrp_native_session_press_button(handle_, name->c_str(), duration_ms, &error), &error);
}

error::AppResult<void> NativeSession::send_button(std::string_view button, bool pressed,
                                                  std::optional<std::uint32_t> usage_page,
                                                  std::optional<std::uint32_t> usage) const {
  auto name = c_string(button);
  if (!name.ok()) return std::move(name).error();
  const bool has_usage = usage_page.has_value() && usage.has_value();
  char* error = nullptr;
  return outcome(zrp_native_session_send_button(handle_, name->c_str(), pressed, has_usage, usage_page.value_or(0),
                                                usage.value_or(0), &error),
                 &error);
}

error::AppResult<void> NativeSession::rotate_crown(double delta) const {
  if (!std::isfinite(delta)) return error::AppError::bad_request("Digital Crown delta must be finite.");
  char* error = nullptr;
  return outcome(zrp_native_session_rotate_crown(handle_, delta, &error), &error);
}

error::AppResult<void> NativeSession::rotate_left() const {
  char* error = nullptr;
  return outcome(zrp_native_session_rotate_left(handle_, &error), &error);
}

error::AppResult<void> NativeSession::rotate_right() const {
  char* error = nullptr;
  return outcome(zrp_native_session_rotate_right(handle_, &error), &error);
}

error::AppResult<void> NativeSession::open_app_switcher() const {
  char* error = nullptr;
  return outcome(zrp_native_session_open_app_switcher(handle_, &error), &error);
}

nlohmann::json NativeSession::video_encoder_stats() const {
  auto text = string_from_raw(zrp_native_session_video_encoder_stats(handle_), nullptr);
  if (!text.ok()) return nlohmann::json::object();
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

}  // namespace kelmora::native::bridge

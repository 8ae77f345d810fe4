/*
 * Forwards touches, key events and display size queries to one native input handle, and manages
 * the life of that handle. A call converts its text argument if it has one, passes the handle to a
 * single C function and turns the error slot into a result. The handle is the only state: a move
 * leaves null in the source, and destruction or replacement releases what is held. Input methods
 * do not check for null, so a moved-from session must not be used for input.
 */
#include "native/native_input_session.hpp"

#include <cmath>

#include "native/c_text.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {

NativeInputSession& NativeInputSession::operator=(NativeInputSession&& other) noexcept {
  // Without this check a self-move would destroy the handle and then store the dead pointer again.
  if (this != &other) {
    if (handle_) zrp_native_input_destroy(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

NativeInputSession::~NativeInputSession() {
  // Null after a move, when another session owns the handle.
  if (handle_) zrp_native_input_destroy(handle_);
}

error::AppResult<void> NativeInputSession::send_touch(std::string_view phase, double x, double y) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  char* error = nullptr;
  // The address of `error` is passed, not its value: arguments may be evaluated in either order,
  // and the value could be read before the call has filled it.
  return outcome(zrp_native_input_send_touch(handle_, word->c_str(), x, y, &error), &error);
}

error::AppResult<void> NativeInputSession::send_edge_touch(std::string_view phase, std::uint32_t edge, double x,
                                                           double y) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  char* error = nullptr;
  return outcome(zrp_native_input_send_edge_touch(handle_, word->c_str(), edge, x, y, &error), &error);
}

error::AppResult<void> NativeInputSession::send_multitouch(std::string_view phase, double x1, double y1, double x2,
                                                           double y2) const {
  auto word = c_string(phase);
  if (!word.ok()) return std::move(word).error();
  char* error = nullptr;
  return outcome(zrp_native_input_send_multitouch(handle_, word->c_str(), x1, y1, x2, y2, &error), &error);
}

error::AppResult<void> NativeInputSession::send_key(std::uint16_t usage, std::uint32_t modifiers) const {
  char* error = nullptr;
  return outcome(zrp_native_input_send_key(handle_, usage, modifiers, &error), &error);
}

error::AppResult<void> NativeInputSession::send_key_event(std::uint16_t usage, bool down) const {
  char* error = nullptr;
  return outcome(zrp_native_input_send_key_event(handle_, usage, down, &error), &error);
}

std::optional<std::pair<double, double>> NativeInputSession::display_size() const {
  double width = 0, height = 0;
  if (!zrp_native_input_display_size(handle_, &width, &height)) return std::nullopt;
  // NaN and infinity fail `isfinite`, zero and negatives fail the comparison; one bad side rejects
  // the pair.
  if (!std::isfinite(width) || !(width > 0) || !std::isfinite(height) || !(height > 0)) return std::nullopt;
  return std::make_pair(width, height);
}

}  // namespace kelmora::native::bridge

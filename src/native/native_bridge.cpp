/*
 * Carries simulator operations to the zrp_native C functions and brings their results back as
 * AppResult. Text arguments are copied with c_string, so a NUL byte is refused before the function
 * for that operation is reached. The native call then gets the address of a null `error` pointer,
 * and what it leaves there helps to form the answer. Plain actions go through udid_call or
 * udid_text_call, images through bytes_from_raw, and JSON texts through string_from_raw and a
 * reader. The rotation and crown methods also look the device up in the simulator list before
 * acting.
 */
#include "native/native_bridge.hpp"

#include <cmath>

#include <fmt/format.h>

#include "native/c_text.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {
namespace {

// One boolean call with the UDID as its first text.
template <class Call>
error::AppResult<void> udid_call(std::string_view udid, Call call) {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  // Passing the address matters: arguments are evaluated in no fixed order, so the value of
  // `error` could be read before `call` has set it.
  return outcome(call(id->c_str(), &error), &error);
}

// As udid_call, with a second text. The copies `id` and `second` live until the native call has
// returned, which their c_str() pointers need. When both texts hold a NUL byte, the error for the
// UDID is the one returned.
template <class Call>
error::AppResult<void> udid_text_call(std::string_view udid, std::string_view text, Call call) {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  auto second = c_string(text);
  if (!second.ok()) return std::move(second).error();
  char* error = nullptr;
  return outcome(call(id->c_str(), second->c_str(), &error), &error);
}

// A native byte range: copied and released; null data is the error (or "Unknown native error.").
error::AppResult<std::vector<std::uint8_t>> bytes_from_raw(zrp_native_bytes bytes, char* error_text) {
  if (bytes.data == nullptr) return take_error_or_unknown(error_text);
  // Non-null data of length 0 counts as success and gives an empty vector.
  std::vector<std::uint8_t> copy(bytes.data, bytes.data + bytes.length);
  zrp_native_free_bytes(bytes.data, bytes.length);
  // A text left beside non-null data is released here without being reported; the bytes decide
  // that the call succeeded.
  if (error_text != nullptr) zrp_native_free_string(error_text);
  return copy;
}

}  // namespace

error::AppResult<std::vector<Simulator>> NativeBridge::list_simulators() const {
  char* error = nullptr;
  // A statement of its own, so that `error` is read only after the native call has had the chance
  // to set it.
  char* text = zrp_native_list_simulators(&error);
  auto json = string_from_raw(text, error);
  if (!json.ok()) return std::move(json).error();
  return read_simulators(*json);
}

// Fetches the whole list and takes the first record with an equal udid. A failed listing is an
// error, while an unknown UDID is a success holding an empty optional, so callers have to test
// both levels.
error::AppResult<std::optional<Simulator>> NativeBridge::simulator(std::string_view udid) const {
  auto list = list_simulators();
  if (!list.ok()) return std::move(list).error();
  for (auto& record : *list) {
    if (record.udid == udid) return std::optional<Simulator>(std::move(record));
  }
  return std::optional<Simulator>();
}

error::AppResult<bool> NativeBridge::simulator_has_fixed_orientation(std::string_view udid) const {
  auto record = simulator(udid);
  if (!record.ok()) return std::move(record).error();
  // An unknown device counts as not fixed, which leaves the verdict to the native call that
  // follows in the rotate methods.
  if (!*record) return false;
  return simulator_is_tvos(**record) || simulator_is_watchos(**record);
}

error::AppResult<void> NativeBridge::shutdown_simulator(std::string_view udid) const {
  return udid_call(udid, [](const char* id, char** error) { return zrp_native_shutdown_simulator(id, error); });
}

error::AppResult<void> NativeBridge::erase_simulator(std::string_view udid) const {
  auto erased = udid_call(udid, [](const char* id, char** error) { return zrp_native_erase_simulator(id, error); });
  // The outcome is handed on with the phrase "current state: Booted", the shutdown command for
  // this UDID and the Conflict kind. The hint is formatted on every call, also after a successful
  // erase.
  return with_next_step(std::move(erased), "current state: Booted",
                        fmt::format("Shut the simulator down before erasing it: `kelmora shutdown {}`.", udid),
                        error::AppError::Kind::Conflict);
}

error::AppResult<void> NativeBridge::press_home(std::string_view udid) const {
  return udid_call(udid, [](const char* id, char** error) { return zrp_native_press_home(id, error); });
}

error::AppResult<void> NativeBridge::open_app_switcher(std::string_view udid) const {
  return udid_call(udid, [](const char* id, char** error) { return zrp_native_open_app_switcher(id, error); });
}

error::AppResult<void> NativeBridge::send_touch(std::string_view udid, std::string_view phase, double x,
                                                double y) const {
  return udid_text_call(udid, phase, [&](const char* id, const char* word, char** error) {
    return zrp_native_send_touch(id, word, x, y, error);
  });
}

error::AppResult<void> NativeBridge::send_key(std::string_view udid, std::uint16_t usage,
                                              std::uint32_t modifiers) const {
  return udid_call(udid,
                   [&](const char* id, char** error) { return zrp_native_send_key(id, usage, modifiers, error); });
}

error::AppResult<void> NativeBridge::press_button(std::string_view udid, std::string_view button,
                                                  std::uint32_t duration_ms) const {
  return udid_text_call(udid, button, [&](const char* id, const char* name, char** error) {
    return zrp_native_press_button(id, name, duration_ms, error);
  });
}

error::AppResult<void> NativeBridge::send_button(std::string_view udid, std::string_view button, bool pressed,
                                                 std::optional<std::uint32_t> usage_page,
                                                 std::optional<std::uint32_t> usage) const {
  // A usage counts only as a pair. With page 12 and no usage, `has_usage` is false and the native
  // call gets 12 and 0 beside that flag.
  const bool has_usage = usage_page.has_value() && usage.has_value();
  return udid_text_call(udid, button, [&](const char* id, const char* name, char** error) {
    return zrp_native_send_button(id, name, pressed, has_usage, usage_page.value_or(0), usage.value_or(0), error);
  });
}

error::AppResult<void> NativeBridge::rotate_left(std::string_view udid) const {
  // Refuses only when the lookup succeeded and says the orientation is fixed. If the listing
  // fails, the rotation is still tried and the native call gives the answer.
  if (auto fixed = simulator_has_fixed_orientation(udid); fixed.ok() && *fixed)
    return error::AppError::bad_request("Rotation is not available for Apple TV or Apple Watch simulators.");
  return udid_call(udid, [](const char* id, char** error) { return zrp_native_rotate_left(id, error); });
}

error::AppResult<void> NativeBridge::rotate_right(std::string_view udid) const {
  // Same rule as in rotate_left; keep the two checks in step.
  if (auto fixed = simulator_has_fixed_orientation(udid); fixed.ok() && *fixed)
    return error::AppError::bad_request("Rotation is not available for Apple TV or Apple Watch simulators.");
  return udid_call(udid, [](const char* id, char** error) { return zrp_native_rotate_right(id, error); });
}

error::AppResult<void> NativeBridge::rotate_crown(std::string_view udid, double delta) const {
  // Comes first, so NaN and infinity are refused without fetching the simulator list.
  if (!std::isfinite(delta)) return error::AppError::bad_request("Digital Crown delta must be finite.");
  // Only a device known to be something other than a watch is refused; a failed lookup or an
  // unknown UDID goes on to the native call.
  if (auto record = simulator(udid); record.ok() && *record && !simulator_is_watchos(**record))
    return error::AppError::bad_request("Digital Crown rotation is only available for Apple Watch simulators.");
  return udid_call(udid, [&](const char* id, char** error) { return zrp_native_rotate_crown(id, delta, error); });
}

error::AppResult<ChromeProfile> NativeBridge::chrome_profile(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  char* text = zrp_native_get_chrome_profile(id->c_str(), &error);
  auto json = string_from_raw(text, error);
  if (!json.ok()) return std::move(json).error();
  return read_chrome_profile(*json);
}

error::AppResult<std::vector<std::uint8_t>> NativeBridge::chrome_png_with_buttons(std::string_view udid,
                                                                                  bool include_buttons) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  zrp_native_bytes png = zrp_native_render_chrome_png(id->c_str(), include_buttons, &error);
  return bytes_from_raw(png, error);
}

error::AppResult<std::vector<std::uint8_t>> NativeBridge::chrome_button_png(std::string_view udid,
                                                                            std::string_view button,
                                                                            bool pressed) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  auto name = c_string(button);
  if (!name.ok()) return std::move(name).error();
  char* error = nullptr;
  zrp_native_bytes png = zrp_native_render_chrome_button_png(id->c_str(), name->c_str(), pressed, &error);
  return bytes_from_raw(png, error);
}

error::AppResult<std::vector<std::uint8_t>> NativeBridge::screen_mask_png(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  zrp_native_bytes png = zrp_native_render_screen_mask_png(id->c_str(), &error);
  return bytes_from_raw(png, error);
}

error::AppResult<NativeSession> NativeBridge::create_session(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  zrp_native_session* handle = zrp_native_session_create(id->c_str(), &error);
  // The handle decides, not the error text: `error` is looked at only when no session came back,
  // and the fixed message below serves when take_error yields nothing.
  if (handle != nullptr) return NativeSession(handle);
  if (auto failure = take_error(error)) return std::move(*failure);
  return error::AppError::native("Unable to create native session.");
}

// Same steps as create_session, with an input handle and its own fallback message.
error::AppResult<NativeInputSession> NativeBridge::create_input_session(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  zrp_native_input* handle = zrp_native_input_create(id->c_str(), &error);
  if (handle != nullptr) return NativeInputSession(handle);
  if (auto failure = take_error(error)) return std::move(*failure);
  return error::AppError::native("Unable to create native input session.");
}

}  // namespace kelmora::native::bridge

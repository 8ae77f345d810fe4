// The facade's screenshot and screen-recording operations.
#include "native/c_text.hpp"
#include "native/native_bridge.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {
namespace {

//! The bytes of a native byte range (released here), or the native error.
error::AppResult<std::vector<std::uint8_t>> take_bytes(zrp_native_bytes bytes, char* error) {
  // A null data pointer is the sign of failure, not the length: a non-null range of length 0
  // succeeds with an empty vector.
  if (!bytes.data) return take_error_or_unknown(error);
  // The copy has to be made before the native range is released; afterwards `bytes.data` points at
  // freed memory.
  std::vector<std::uint8_t> copy(bytes.data, bytes.data + bytes.length);
  zrp_native_free_bytes(bytes.data, bytes.length);
  // An error text that arrives along with data is released and dropped, since the data decides the
  // outcome.
  if (error) zrp_native_free_string(error);
  return copy;
}

}  // namespace

error::AppResult<std::vector<std::uint8_t>> NativeBridge::screenshot_png(std::string_view udid, bool include_bezel) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  const zrp_native_bytes png = zrp_native_screenshot_png(id->c_str(), include_bezel, &error);
  return take_bytes(png, error);
}

error::AppResult<std::vector<std::uint8_t>> NativeBridge::screen_recording_mp4(std::string_view udid, double seconds) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  const zrp_native_bytes mp4 = zrp_native_screen_recording_mp4(id->c_str(), seconds, &error);
  return take_bytes(mp4, error);
}

error::AppResult<std::string> NativeBridge::start_screen_recording(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  char* identifier = zrp_native_start_screen_recording(id->c_str(), &error);
  // The identifier returned here is what `stop_screen_recording` and `screen_recording_udid` take,
  // so the caller has to keep it.
  return string_from_raw(identifier, error);
}

// Takes the identifier from `start_screen_recording`; the bytes come back through the same
// ownership path as a screenshot.
error::AppResult<std::vector<std::uint8_t>> NativeBridge::stop_screen_recording(std::string_view recording_id) const {
  auto id = c_string(recording_id);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  const zrp_native_bytes mp4 = zrp_native_stop_screen_recording(id->c_str(), &error);
  return take_bytes(mp4, error);
}

// The return type has no room for an error, so an identifier holding a NUL gives the same empty
// answer as one the native layer does not know.
std::optional<std::string> NativeBridge::screen_recording_udid(std::string_view recording_id) const {
  auto id = c_string(recording_id);
  if (!id.ok()) return std::nullopt;
  char* udid = zrp_native_screen_recording_udid(id->c_str());
  if (!udid) return std::nullopt;
  // Copied first, because the native string is released on the next line.
  std::string out(udid);
  zrp_native_free_string(udid);
  return out;
}

void NativeBridge::abandon_screen_recordings() const { zrp_native_abandon_screen_recordings(); }

}  // namespace kelmora::native::bridge

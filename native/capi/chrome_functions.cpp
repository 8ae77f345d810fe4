// The exported device chrome functions over the chrome renderer.
#include "native/capi/boundary.hpp"
#include "native/capi/conversions.hpp"
#include "native/capi/input_bridge.hpp"
#include "native/chrome/chrome_renderer.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;
namespace chrome = kelmora::native::chrome;

namespace {

// The record's "deviceTypeName", else its "name", else "", or none with the lookup's error stored.
std::optional<std::string> device_name_for(const char* udid, char** error) {
  // The lookup has already stored its error when it gives no record, so callers return at once on
  // an absent name and must not write a second message.
  auto record = capi::ZRPSimulatorRecordForUDID(udid, error);
  if (!record) return std::nullopt;
  // The order sets the preference. A record with "deviceTypeName" null and "name" "Desk" fails the
  // string test on the first key and yields "Desk".
  for (const char* key : {"deviceTypeName", "name"}) {
    auto found = record->find(key);
    // Without the is_string test, get<std::string>() would throw on a null or numeric value and
    // the next key would never be tried.
    if (found != record->end() && found->is_string()) return found->get<std::string>();
  }
  // A record with neither name is not an error here: the empty name goes on to the renderer, and
  // its answer decides the outcome.
  return std::string();
}

zrp_native_bytes bytes_or_error(const chrome::ChromeResult<chrome::Bytes>& png, char** error) {
  if (!png.ok()) {
    capi::ZRPSetErrorMessage(error, png.error());
    return {nullptr, 0};
  }
  // The span is spelled out to select the byte-range overload; the other overload takes a
  // SharedData pointer.
  return capi::ZRPOwnedBytesFromData(std::span<const std::uint8_t>(*png));
}

}  // namespace

extern "C" char* zrp_native_get_chrome_profile(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> char* {
    kelmora::native::AutoreleasePool pool;
    auto name = device_name_for(udid, error);
    // NULL is returned without touching `error`, since device_name_for has stored the lookup's
    // message by now.
    if (!name) return nullptr;
    auto profile = chrome::profileForDeviceName(*name);
    if (!profile.ok()) {
      capi::ZRPSetErrorMessage(error, profile.error());
      return nullptr;
    }
    // Serialising is the third step that can fail, after the record lookup and the profile lookup;
    // each stores its own message, so the text shows which one stopped.
    return capi::ZRPJSONStringFromObject(*profile, error);
  });
}

extern "C" zrp_native_bytes zrp_native_render_chrome_png(const char* udid, bool include_buttons, char** error) {
  return capi::ZRPGuardedCall(error, zrp_native_bytes{nullptr, 0}, [&]() -> zrp_native_bytes {
    kelmora::native::AutoreleasePool pool;
    auto name = device_name_for(udid, error);
    if (!name) return {nullptr, 0};
    return bytes_or_error(chrome::PNGDataForDeviceName(*name, include_buttons), error);
  });
}

extern "C" zrp_native_bytes zrp_native_render_chrome_button_png(const char* udid, const char* button_name, bool pressed,
                                                                char** error) {
  return capi::ZRPGuardedCall(error, zrp_native_bytes{nullptr, 0}, [&]() -> zrp_native_bytes {
    kelmora::native::AutoreleasePool pool;
    auto name = device_name_for(udid, error);
    if (!name) return {nullptr, 0};
    // A NULL or non-UTF-8 button name is passed on as the empty text, so it is the renderer's
    // result that tells whether the name was accepted.
    return bytes_or_error(chrome::buttonPNGDataForDeviceName(*name, capi::text_argument(button_name), pressed), error);
  });
}

extern "C" zrp_native_bytes zrp_native_render_screen_mask_png(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, zrp_native_bytes{nullptr, 0}, [&]() -> zrp_native_bytes {
    kelmora::native::AutoreleasePool pool;
    auto name = device_name_for(udid, error);
    if (!name) return {nullptr, 0};
    return bytes_or_error(chrome::screenMaskPNGDataForDeviceName(*name), error);
  });
}

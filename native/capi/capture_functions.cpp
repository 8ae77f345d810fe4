// The exported screenshot and screen-recording functions.
#include "native/capi/boundary.hpp"
#include "native/capi/conversions.hpp"
#include "native/capture/screen_capture.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;
namespace capture = kelmora::native::capture;

namespace {

//! The bytes of a capture, or {NULL, 0} with the error stored.
zrp_native_bytes bytes_or_error(const kelmora::error::Result<capture::Bytes, kelmora::native::NativeError>& result,
                                char** error) {
  // A failed result must not be dereferenced, so its error is stored and the function leaves
  // before `*result` is touched.
  if (!result.ok()) {
    capi::ZRPSetErrorMessage(error, result.error());
    return {nullptr, 0};
  }
  // A successful but empty capture also gives {NULL, 0}, yet stores no error text. The slot is not
  // cleared on success either, so a caller that wants to tell the two apart must set it to NULL
  // before the call.
  return capi::ZRPOwnedBytesFromData(*result);
}

}  // namespace

extern "C" zrp_native_bytes zrp_native_screenshot_png(const char* udid, bool include_bezel, char** error) {
  return capi::ZRPGuardedCall(error, zrp_native_bytes{nullptr, 0}, [&]() -> zrp_native_bytes {
    kelmora::native::AutoreleasePool pool;
    return bytes_or_error(capture::screenshotPNGForSimulatorUDID(capi::text_argument(udid), include_bezel), error);
  });
}

extern "C" zrp_native_bytes zrp_native_screen_recording_mp4(const char* udid, double duration_seconds, char** error) {
  return capi::ZRPGuardedCall(error, zrp_native_bytes{nullptr, 0}, [&]() -> zrp_native_bytes {
    kelmora::native::AutoreleasePool pool;
    return bytes_or_error(capture::screenRecordingMP4ForSimulatorUDID(capi::text_argument(udid), duration_seconds),
                          error);
  });
}

extern "C" char* zrp_native_start_screen_recording(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, static_cast<char*>(nullptr), [&]() -> char* {
    kelmora::native::AutoreleasePool pool;
    auto identifier = capture::startScreenRecordingForSimulatorUDID(capi::text_argument(udid));
    if (!identifier.ok()) {
      capi::ZRPSetErrorMessage(error, identifier.error());
      return nullptr;
    }
    // This identifier is what zrp_native_stop_screen_recording and
    // zrp_native_screen_recording_udid take. The caller owns the string and must free it
    // separately from the recording's bytes.
    return capi::ZRPCopyCString(*identifier);
  });
}

extern "C" zrp_native_bytes zrp_native_stop_screen_recording(const char* recording_id, char** error) {
  return capi::ZRPGuardedCall(error, zrp_native_bytes{nullptr, 0}, [&]() -> zrp_native_bytes {
    kelmora::native::AutoreleasePool pool;
    return bytes_or_error(capture::stopScreenRecordingWithID(capi::text_argument(recording_id)), error);
  });
}

extern "C" char* zrp_native_screen_recording_udid(const char* recording_id) {
  // There is no error slot, so NULL is passed in its place: an identifier without a recording and
  // a thrown exception both come back as a plain NULL.
  return capi::ZRPGuardedCall(nullptr, static_cast<char*>(nullptr), [&]() -> char* {
    auto udid = capture::screenRecordingUDID(capi::text_argument(recording_id));
    return udid ? capi::ZRPCopyCString(*udid) : nullptr;
  });
}

extern "C" void zrp_native_abandon_screen_recordings(void) {
  // This is the guard overload without a failure value or error slot. Anything thrown is dropped,
  // because an exception must not cross into C and there is nowhere to report it.
  capi::ZRPGuardedCall([] {
    kelmora::native::AutoreleasePool pool;
    capture::abandonAllScreenRecordings();
  });
}

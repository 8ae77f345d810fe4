// The raw-frame encoder functions of the C interface. No exception crosses the boundary.
#include <exception>

#include "native/capi/conversions.hpp"
#include "native/encoder/raw_frame_encoder.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "zrp_native.h"

namespace {

using kelmora::native::AutoreleasePool;
using kelmora::native::NativeError;
using kelmora::native::encoder::RawFrameEncoder;

constexpr const char* kCreateFailure = "Unable to create the native H.264 encoder.";

RawFrameEncoder* from_handle(zrp_native_h264_encoder* handle) { return reinterpret_cast<RawFrameEncoder*>(handle); }
zrp_native_h264_encoder* to_handle(RawFrameEncoder* encoder) {
  return reinterpret_cast<zrp_native_h264_encoder*>(encoder);
}

}  // namespace

extern "C" zrp_native_h264_encoder* zrp_native_h264_encoder_create(zrp_native_frame_callback callback,
                                                                   void* user_data, char** error) {
  [[maybe_unused]] AutoreleasePool pool;
  try {
    return to_handle(new RawFrameEncoder(callback, user_data, std::nullopt));
  } catch (const std::exception&) {
    kelmora::native::capi::ZRPSetErrorMessage(error, NativeError{"", 0, kCreateFailure});
    return nullptr;
  }
}

extern "C" void zrp_native_h264_encoder_destroy(zrp_native_h264_encoder* encoder) {
  if (!encoder) return;
  [[maybe_unused]] AutoreleasePool pool;
  RawFrameEncoder* object = from_handle(encoder);
  try {
    object->invalidate();
  } catch (const std::exception&) {
    // The reference is dropped all the same; the destructor invalidates again.
  }
  object->release();
}

extern "C" bool zrp_native_h264_encoder_encode_bgra(zrp_native_h264_encoder* encoder, const uint8_t* bytes,
                                                    uint64_t length, uint32_t width, uint32_t height,
                                                    uint64_t /*timestamp*/, char** error) {
  [[maybe_unused]] AutoreleasePool pool;
  if (!encoder) {
    kelmora::native::capi::ZRPSetErrorMessage(error, std::nullopt);
    return false;
  }
  try {
    auto result = from_handle(encoder)->encode_bgra(bytes, length, width, height);
    if (result.ok()) return true;
    kelmora::native::capi::ZRPSetErrorMessage(error, result.error());
  } catch (const std::exception& e) {
    kelmora::native::capi::ZRPSetErrorMessage(error, NativeError{"", 0, e.what()});
  }
  return false;
}

extern "C" void zrp_native_h264_encoder_request_keyframe(zrp_native_h264_encoder* encoder) {
  [[maybe_unused]] AutoreleasePool pool;
  if (!encoder) return;
  try {
    from_handle(encoder)->request_key_frame();
  } catch (const std::exception&) {
    // Nothing to report through this function; the next frame is simply not forced.
  }
}

// The raw-frame encoder functions of the C interface, each in the boundary guard.
#include <exception>

#include "native/capi/boundary.hpp"
#include "native/capi/conversions.hpp"
#include "native/encoder/raw_frame_encoder.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "zrp_native.h"

namespace {

using kelmora::native::AutoreleasePool;
using kelmora::native::NativeError;
using kelmora::native::encoder::RawFrameEncoder;
namespace capi = kelmora::native::capi;

constexpr const char* kCreateFailure = "Unable to create the native H.264 encoder.";

// The handle is the encoder's own address under an opaque C type, with no wrapper in between, so
// this cast and the one in to_handle must name the same class.
RawFrameEncoder* from_handle(zrp_native_h264_encoder* handle) { return reinterpret_cast<RawFrameEncoder*>(handle); }
zrp_native_h264_encoder* to_handle(RawFrameEncoder* encoder) {
  return reinterpret_cast<zrp_native_h264_encoder*>(encoder);
}

}  // namespace

extern "C" zrp_native_h264_encoder* zrp_native_h264_encoder_create(zrp_native_frame_callback callback,
                                                                   void* user_data, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> zrp_native_h264_encoder* {
    AutoreleasePool pool;
    try {
      // The new encoder's reference passes to the C caller, who gives it back through
      // zrp_native_h264_encoder_destroy.
      return to_handle(new RawFrameEncoder(callback, user_data, std::nullopt));
    } catch (...) {
      // The inner catch handles constructor failures before the guard sees them, so the caller
      // gets this fixed sentence and not the exception's own text.
      kelmora::native::capi::ZRPSetErrorMessage(error, NativeError{"", 0, kCreateFailure});
      return nullptr;
    }
  });
}

extern "C" void zrp_native_h264_encoder_destroy(zrp_native_h264_encoder* encoder) {
  capi::ZRPGuardedCall([&] {
    // A NULL handle is accepted and ignored, as free() does.
    if (!encoder) return;
    AutoreleasePool pool;
    RawFrameEncoder* object = from_handle(encoder);
    try {
      // Dropping a reference destroys the object only if it was the last one, so the encoder is
      // shut down explicitly first. Any other holder is then left with an invalidated encoder, not
      // a running one.
      object->invalidate();
    } catch (...) {
      // The reference is dropped all the same; the destructor invalidates again.
    }
    // This stands outside the try block so that it also runs when invalidate throws. The handle
    // must not be used after this.
    object->release();
  });
}

extern "C" bool zrp_native_h264_encoder_encode_bgra(zrp_native_h264_encoder* encoder, const uint8_t* bytes,
                                                    uint64_t length, uint32_t width, uint32_t height,
                                                    uint64_t /*timestamp*/, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    AutoreleasePool pool;
    if (!encoder) {
      // Passing no error selects the generic "Unknown native error." text for a NULL handle.
      kelmora::native::capi::ZRPSetErrorMessage(error, std::nullopt);
      return false;
    }
    // Failure can arrive in two ways, as a result handled below or as an exception caught by the
    // guard. Both end in false with a message.
    auto result = from_handle(encoder)->encode_bgra(bytes, length, width, height);
    if (result.ok()) return true;
    kelmora::native::capi::ZRPSetErrorMessage(error, result.error());
    return false;
  });
}

extern "C" void zrp_native_h264_encoder_request_keyframe(zrp_native_h264_encoder* encoder) {
  capi::ZRPGuardedCall([&] {
    AutoreleasePool pool;
    if (!encoder) return;
    // A failure has nothing to report through this function: the next frame is not forced.
    from_handle(encoder)->request_key_frame();
  });
}

// The three exported release functions. They hold no pool and may run on any thread.
#include <cstdlib>

#include "native/capi/mismatch_marks.hpp"
#include "native/capi/shared_bytes.hpp"
#include "zrp_native.h"

extern "C" void zrp_native_free_string(char* text) {
  kelmora::native::capi::forget_error_text(text);
  std::free(text);
}

extern "C" void zrp_native_free_bytes(uint8_t* data, size_t /*length*/) { std::free(data); }

extern "C" void zrp_native_release_shared_bytes(zrp_native_shared_bytes bytes) {
  if (const auto* owner = kelmora::native::capi::owner_from_opaque(bytes.owner)) owner->release();
}

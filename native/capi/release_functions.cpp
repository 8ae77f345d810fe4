// The exported release functions of strings and bytes. They hold no pool and may run on any thread.
#include <cstdlib>

#include "native/capi/mismatch_marks.hpp"
#include "zrp_native.h"

extern "C" void zrp_native_free_string(char* text) {
  kelmora::native::capi::forget_error_text(text);
  std::free(text);
}

extern "C" void zrp_native_free_bytes(uint8_t* data, size_t /*length*/) { std::free(data); }

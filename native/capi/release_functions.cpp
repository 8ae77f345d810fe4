// The exported release functions of strings and bytes, and the mismatch question about an error
// text before it is released. They hold no pool and may run on any thread.
#include <cstdlib>

#include "native/capi/boundary.hpp"
#include "native/capi/mismatch_marks.hpp"
#include "zrp_native.h"

namespace capi = kelmora::native::capi;

extern "C" void zrp_native_free_string(char* text) {
  capi::ZRPGuardedCall([&] { capi::forget_error_text(text); });
  std::free(text);
}

extern "C" void zrp_native_free_bytes(uint8_t* data, size_t /*length*/) {
  capi::ZRPGuardedCall([&] { std::free(data); });
}

extern "C" bool zrp_native_error_is_core_simulator_mismatch(const char* error) {
  return kelmora::native::guard_c_entry(false, [&] { return capi::take_core_simulator_mismatch_mark(error); },
                                        [](auto) {});
}

/* C++ producers for the C header test: frames built by the native side's frame helper. */
#ifndef KELMORA_TESTS_NATIVE_C_HEADER_SUPPORT_H
#define KELMORA_TESTS_NATIVE_C_HEADER_SUPPORT_H

#include "zrp_native.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Delivers one frame to `callback`: a key frame (codec "avc1.42c01f", a 4-byte decoder
 * configuration and a 6-byte sample, 390.5 x 844.4) or a delta frame (sample only). */
bool test_deliver_frame(bool key_frame, zrp_native_frame_callback callback, void *user_data);

/* Byte owners created by test_deliver_frame that are still alive. */
int test_live_owners(void);

#ifdef __cplusplus
}
#endif

#endif

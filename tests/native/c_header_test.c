/* The C interface as a C11 compiler sees it: record layout, and a receiver written in C. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_header_support.h"
#include "zrp_native.h"

#if defined(__x86_64__) || defined(__aarch64__)
/* Offsets follow from 64-bit alignment, hence the guard. The one-byte flag at 16 is followed by
   three bytes of padding before width at 20. Height ends at 28, so the codec pointer moves up to
   32. The two 24-byte ranges then fill 40 to 64 and 64 to 88. */
_Static_assert(offsetof(zrp_native_frame, sequence) == 0, "sequence");
_Static_assert(offsetof(zrp_native_frame, pts_us) == 8, "pts_us");
_Static_assert(offsetof(zrp_native_frame, is_keyframe) == 16, "is_keyframe");
_Static_assert(offsetof(zrp_native_frame, width) == 20, "width");
_Static_assert(offsetof(zrp_native_frame, height) == 24, "height");
_Static_assert(offsetof(zrp_native_frame, codec) == 32, "codec");
_Static_assert(offsetof(zrp_native_frame, decoder_config) == 40, "decoder_config");
_Static_assert(offsetof(zrp_native_frame, sample) == 64, "sample");
_Static_assert(sizeof(zrp_native_frame) == 88, "frame size");
_Static_assert(sizeof(zrp_native_shared_bytes) == 24, "shared bytes size");
_Static_assert(offsetof(zrp_native_shared_bytes, length) == 8, "shared bytes length");
_Static_assert(offsetof(zrp_native_shared_bytes, owner) == 16, "shared bytes owner");
_Static_assert(sizeof(zrp_native_bytes) == 16, "bytes size");
#endif
/* Outside the guard, as it does not depend on pointer size. sizeof does not evaluate its operand,
   so the null pointer is never read. */
_Static_assert(sizeof(((zrp_native_frame *)0)->is_keyframe) == 1, "one-byte boolean");

static int failures = 0;
/* A failed check is counted and the run goes on, so one run reports several failures; main turns
   the count into the exit status. The do/while form makes the macro a single statement, usable
   after an if without braces. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* Holds copies of the values and no pointers into the frame, so it can still be read after the
   ranges have been released. */
typedef struct received {
  int calls;
  bool is_keyframe;
  int32_t width, height;
  char codec[32];
  size_t config_length, sample_length;
  unsigned char sample_last;
} received;

/* A receiver as the interface asks for: copy what is needed, release both ranges once. */
static void on_frame(const zrp_native_frame *frame, void *user_data) {
  received *out = (received *)user_data;
  out->calls++;
  out->is_keyframe = frame->is_keyframe;
  out->width = frame->width;
  out->height = frame->height;
  out->codec[0] = '\0';
  /* strncpy writes no terminator when the source fills the limit of 31 characters. The last byte
     stays zero because main starts each record with {0}. */
  if (frame->codec) strncpy(out->codec, frame->codec, sizeof out->codec - 1);
  out->config_length = frame->decoder_config.length;
  out->sample_length = frame->sample.length;
  /* Has to come before the release below, after which the bytes may be gone. The length test keeps
     an empty range from being indexed at length - 1, which would wrap around. */
  out->sample_last = frame->sample.length ? frame->sample.data[frame->sample.length - 1] : 0;
  CHECK((frame->decoder_config.data == NULL) == (frame->decoder_config.owner == NULL));
  /* A delta frame has an empty configuration, and releasing that is allowed, so no branch is
     needed. */
  zrp_native_release_shared_bytes(frame->decoder_config);
  zrp_native_release_shared_bytes(frame->sample);
}

int main(void) {
  /* Release functions ignore what they do not own. */
  static const uint8_t unowned[5] = {1, 2, 3, 4, 5};
  zrp_native_shared_bytes empty = {NULL, 0, NULL};
  /* Static storage with no owner: a release that tried to free it would be an error, and the check
     below reads the last byte again. */
  zrp_native_shared_bytes ownerless = {unowned, sizeof unowned, NULL};
  zrp_native_free_string(NULL);
  zrp_native_free_bytes(NULL, 5);
  zrp_native_release_shared_bytes(empty);
  zrp_native_release_shared_bytes(ownerless);
  CHECK(unowned[4] == 5);

  received key = {0};
  CHECK(test_deliver_frame(true, on_frame, &key));
  CHECK(key.calls == 1);
  CHECK(key.is_keyframe);
  /* The producer gives 390.5 x 844.4, so these values pin rounding to the nearest whole number,
     with the half going up. */
  CHECK(key.width == 391 && key.height == 844);
  CHECK(strcmp(key.codec, "avc1.42c01f") == 0);
  CHECK(key.config_length == 4 && key.sample_length == 6 && key.sample_last == 0x88);
  /* Zero needs both sides to let go: the producer's references end when it returns, and the
     receiver's with its two releases. A missed release would leave the count above zero. */
  CHECK(test_live_owners() == 0);

  received delta = {0};
  CHECK(test_deliver_frame(false, on_frame, &delta));
  CHECK(delta.calls == 1);
  CHECK(!delta.is_keyframe);
  CHECK(delta.codec[0] == '\0' && delta.config_length == 0 && delta.sample_length == 6);
  CHECK(test_live_owners() == 0);

  /* Null input handles, seen from C: "does nothing" results and the null-handle error. */
  {
    char *error = NULL;
    /* Preset to values the call could not plausibly return, so a write to either would show. */
    double width = 3.0, height = 4.0;
    zrp_native_input_destroy(NULL);
    CHECK(!zrp_native_input_display_size(NULL, &width, &height));
    CHECK(width == 3.0 && height == 4.0);
    CHECK(!zrp_native_input_send_touch(NULL, "began", 0.5, 0.5, &error));
    CHECK(error != NULL && strcmp(error, "Native input handle is null.") == 0);
    /* The error text belongs to the caller and goes back through the library's own free function. */
    zrp_native_free_string(error);
    error = NULL;
    /* The error argument may itself be NULL; the call still has to report failure. */
    CHECK(!zrp_native_input_send_key_event(NULL, 4, true, NULL));
    CHECK(error == NULL);
  }

  /* Null session handles, seen from C: nothing happens, "{}" for the statistics. */
  {
    char *error = NULL;
    char *stats = zrp_native_session_video_encoder_stats(NULL);
    zrp_native_session_destroy(NULL);
    zrp_native_session_set_frame_callback(NULL, on_frame, NULL);
    CHECK(stats != NULL && strcmp(stats, "{}") == 0);
    /* Even the "{}" for a null session is a string the caller has to free. */
    zrp_native_free_string(stats);
    CHECK(zrp_native_session_rotation_quarter_turns(NULL) == 0);
    CHECK(!zrp_native_session_send_key(NULL, 4, 0, &error));
    /* A null session gives the general text here, unlike the input handle's own message above. */
    CHECK(error != NULL && strcmp(error, "Unknown native error.") == 0);
    zrp_native_free_string(error);
  }

  if (failures == 0) printf("C header checks passed\n");
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

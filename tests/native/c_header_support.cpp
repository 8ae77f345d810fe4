/*
 * Builds a fixed key or delta frame and passes it to a C callback through the native frame helper.
 * The bytes sit in reference-counted owners that raise a shared count when built and lower it when
 * destroyed. Reading that count after a delivery shows whether the receiver released what it was
 * given.
 */
#include "c_header_support.h"

#include <atomic>
#include <vector>

#include "native/records/frame_record.hpp"
#include "native/runtime/ref_counted.hpp"

namespace {

std::atomic<int> live_owners{0};

class TrackedBytes final : public kelmora::native::RefCounted {
 public:
  explicit TrackedBytes(std::vector<std::uint8_t> bytes) : bytes(std::move(bytes)) { ++live_owners; }
  ~TrackedBytes() override { --live_owners; }
  const std::vector<std::uint8_t> bytes;
};

}  // namespace

extern "C" bool test_deliver_frame(bool key_frame, zrp_native_frame_callback callback, void* user_data) {
  using kelmora::native::make_ref;
  using kelmora::native::capi::OwnedBytes;
  auto sample = make_ref<TrackedBytes>(std::vector<std::uint8_t>{0, 0, 0, 2, 0x65, 0x88});
  kelmora::native::capi::FrameValues frame;
  frame.sequence = key_frame ? 1 : 2;
  frame.pts_us = 33'333;
  frame.is_keyframe = key_frame;
  // Fractional on purpose: the C receiver expects whole numbers, 391 and 844.
  frame.width = 390.5;
  frame.height = 844.4;
  frame.sample = OwnedBytes(sample->bytes, *sample);
  // Declared outside the branch so this reference lasts until the delivery is over.
  kelmora::native::Ref<TrackedBytes> config;
  if (key_frame) {
    config = make_ref<TrackedBytes>(std::vector<std::uint8_t>{1, 0x42, 0xc0, 0x1f});
    frame.decoder_config = OwnedBytes(config->bytes, *config);
    frame.codec = "avc1.42c01f";
  }
  return kelmora::native::capi::deliver_frame(frame, callback, user_data);
}

extern "C" int test_live_owners(void) { return live_owners.load(); }

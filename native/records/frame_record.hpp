#pragma once
// Building and delivering a `zrp_native_frame` for the encoded-frame producers (the streaming
// session and the raw-frame encoder). Call on the producer's own serial queue.
#include <cstdint>
#include <optional>
#include <string>

#include "native/records/shared_bytes.hpp"
#include "zrp_native.h"

namespace kelmora::native::capi {

//! One encoded frame as the producer knows it.
struct FrameValues {
  std::uint64_t sequence = 0;
  std::uint64_t pts_us = 0;
  bool is_keyframe = false;
  //! The encoder's output size; rounded to the nearest pixel, halves away from zero.
  double width = 0;
  double height = 0;
  //! "avc1.PPCCLL" when the encoder output gave it.
  std::optional<std::string> codec;
  //! The avcC record on key frames; empty otherwise.
  OwnedBytes decoder_config;
  //! The length-prefixed access unit.
  OwnedBytes sample;
};

//! Rounds to the nearest integer, halves away from zero, clamped to the 32-bit range (NaN: 0).
std::int32_t round_dimension(double value) noexcept;

//! Fills a record on the stack (each non-empty byte range's owner retained once for the
//! receiver) and calls `callback` once with it and `user_data`. A frame with an empty sample,
//! or with no callback, is dropped without retaining anything. Returns whether it was delivered.
bool deliver_frame(const FrameValues& frame, zrp_native_frame_callback callback, void* user_data);

}  // namespace kelmora::native::capi

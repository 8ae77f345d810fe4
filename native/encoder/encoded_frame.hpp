#pragma once
// One encoded frame as the H.264 encoder hands it to its owner, and its delivery across the C
// interface as a `zrp_native_frame` (the sample bytes lent without a copy).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media/sample_buffer.hpp"
#include "zrp_native.h"

namespace kelmora::native::encoder {

struct EncodedFrame {
  //! The access unit with 4-byte big-endian NAL lengths; never null or empty when delivered.
  std::shared_ptr<const platform::media::BlockBuffer> sample;
  std::uint64_t pts_us = 0;
  bool key_frame = false;
  //! Key frames only, when the parameter sets could be read.
  std::optional<std::string> codec;
  std::optional<std::vector<std::uint8_t>> decoder_config;
  //! The compression session's picture size.
  double width = 0;
  double height = 0;
};

//! Fills a record with `sequence` and calls `callback` once (on the caller's thread). Each
//! non-empty byte range's owner is retained once for the receiver. Returns whether it was
//! delivered (not for a null callback or empty sample).
bool deliver_encoded_frame(const EncodedFrame& frame, std::uint64_t sequence, zrp_native_frame_callback callback,
                           void* user_data);

}  // namespace kelmora::native::encoder

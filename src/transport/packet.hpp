#pragma once
// One encoded H.264 frame, made once from the native layer's frame record and then shared
// read-only by every reader (viewers, the latest-key-frame slot, key-frame waits).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zrp_native.h"

namespace kelmora::transport::packet {

struct FramePacket {
  //! Increasing within its producer; only two packets of one producer compare meaningfully.
  std::uint64_t sequence = 0;
  //! Presentation time stamp in microseconds, as the encoder gave it.
  std::uint64_t timestamp_us = 0;
  bool keyframe = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  //! "avc1." and six hex digits for H.264, when the encoder gave it.
  std::optional<std::string> codec;
  //! The stream's avcC record, when the encoder supplied one.
  std::optional<std::vector<std::uint8_t>> decoder_config;
  //! The encoded sample (length-prefixed or Annex-B NAL units); never empty.
  std::vector<std::uint8_t> data;

  //! A simulator session's packet: the record's sequence; its codec with invalid UTF-8
  //! replaced and surrounding white space removed (absent when nothing is left).
  static std::shared_ptr<const FramePacket> from_session_frame(const zrp_native_frame& record);

  //! An Android source's packet: `sequence` from the source's own counter; the record's codec
  //! unchanged when it is valid UTF-8, else absent.
  static std::shared_ptr<const FramePacket> from_android_frame(const zrp_native_frame& record, std::uint64_t sequence);
};

//! The handle every holder keeps; the packet is freed with the last one.
using SharedFramePacket = std::shared_ptr<const FramePacket>;

// Both producers copy the sample and the decoder configuration and release the record's two
// byte ranges whatever happens. A record without sample bytes gives no packet (null).

}  // namespace kelmora::transport::packet

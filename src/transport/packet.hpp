#pragma once
// One encoded H.264 frame, made once from the native layer's frame record (src/native turns
// records into packets) and then shared read-only by every reader (viewers, the latest-key-frame
// slot, key-frame waits).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  //! The frame's RTP payloads, cut once for every stream that sends it; the first stream to
  //! need them makes them (`shared_rtp_payloads` in transport::webrtc, whose
  //! `transport/webrtc/rtp_payloads.hpp` defines them).
  struct RtpPayloads;
  mutable std::shared_ptr<const RtpPayloads> rtp_payloads;

  //! A simulator session's codec text: invalid UTF-8 replaced and surrounding white space
  //! removed; none when nothing is left.
  static std::optional<std::string> session_codec(std::string_view raw);
  //! An Android source's codec text: unchanged when it is valid UTF-8, else none.
  static std::optional<std::string> android_codec(std::string_view raw);
};

//! The handle every holder keeps; the packet is freed with the last one.
using SharedFramePacket = std::shared_ptr<const FramePacket>;

}  // namespace kelmora::transport::packet

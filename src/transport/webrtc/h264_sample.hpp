#pragma once
// H.264 frames as the encoders hand them over (length-prefixed NAL units with an avcC record,
// or Annex-B) turned into what the packetizer sends: one Annex-B access unit per frame with
// the parameter sets in front of every key frame, and its NAL units. Also the test whether a
// key frame lets a decoder start. No function reads outside its input.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "transport/packet.hpp"

namespace kelmora::transport::webrtc {

using Bytes = std::span<const std::uint8_t>;

//! A key frame whose sample holds an IDR slice (NAL type 5), Annex-B or length-prefixed. A
//! sample that begins with a start code but reads exactly as length-prefixed units (a first unit
//! of 256 to 511 bytes behind a 4-byte length) is taken as length-prefixed, here and below.
bool h264_frame_is_decoder_sync(const packet::FramePacket& frame);

//! The first of the sizes 4, 2, 1, 3 at which the sample reads as whole length-prefixed units
//! of non-zero length and NAL types 1 to 23 that end exactly at its end; none otherwise.
std::optional<std::size_t> detect_length_prefixed_nal_length_size(Bytes sample);

//! Appends each non-empty unit behind a four-byte start code. Errors: "invalid NAL length
//! size {}", "truncated NAL length prefix", "truncated NAL unit"; what was appended before an
//! error stays in `out`.
error::Result<void, std::string> append_length_prefixed_nalus(Bytes sample, std::size_t size, std::vector<std::uint8_t>& out);

//! Appends the parameter set at `position` of an avcC record (16-bit length and bytes) behind a
//! start code and moves `position` past it. Errors: "truncated H.264 decoder configuration
//! record", "truncated H.264 decoder configuration NAL unit".
error::Result<void, std::string> append_avcc_nal(Bytes config, std::size_t& position, std::vector<std::uint8_t>& out);

//! The frame as one Annex-B access unit: SPS and PPS of its decoder configuration in front of a
//! key frame, then the sample (copied when it is Annex-B already, else converted).
error::Result<std::vector<std::uint8_t>, std::string> h264_annex_b_access_unit(const packet::FramePacket& frame);

//! The sample begins with a three- or four-byte start code.
bool is_annex_b_sample(Bytes sample);

//! The NAL units of an Annex-B byte stream, without start codes; empty units are skipped.
std::vector<Bytes> split_annex_b_nal_units(Bytes stream);

}  // namespace kelmora::transport::webrtc

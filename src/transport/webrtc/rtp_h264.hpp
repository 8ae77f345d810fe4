#pragma once
// RTP packetization of H.264 access units (RFC 6184, packetization mode 1: single NAL unit
// packets and FU-A fragments). One access unit is one frame: every packet of it carries the
// same time stamp and the last one the marker bit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelmora::transport::webrtc {

//! The fixed header of one RTP packet (version 2, no CSRC, no extension).
using RtpHeader = std::array<std::uint8_t, 12>;

class H264Packetizer {
 public:
  //! Largest whole RTP packet (12-byte header included).
  static constexpr std::size_t kMtu = 1200;
  static constexpr std::uint32_t kClockRate = 90000;

  //! The first sequence number and the first time stamp are random.
  H264Packetizer(std::uint8_t payload_type, std::uint32_t ssrc);
  //! Fixed starting values (tests).
  H264Packetizer(std::uint8_t payload_type, std::uint32_t ssrc, std::uint16_t first_sequence, std::uint32_t first_timestamp);

  //! Cuts one Annex-B access unit into whole RTP packets stamped with the current time stamp,
  //! then advances the time stamp by `time_advance` clock units. An access unit without any
  //! NAL unit gives no packet (and still advances the time).
  std::vector<std::vector<std::uint8_t>> packetize(std::span<const std::uint8_t> annex_b, std::uint32_t time_advance);
  //! The same from payloads cut once (`h264_rtp_payloads`): the header, then each payload.
  std::vector<std::vector<std::uint8_t>> stamp(const std::vector<std::vector<std::uint8_t>>& payloads,
                                               std::uint32_t time_advance);
  //! The headers alone of an access unit of `count` packets (the marker on the last), for
  //! payloads sent beside them, then advances the time stamp as `stamp` does.
  std::vector<RtpHeader> headers(std::size_t count, std::uint32_t time_advance);

  std::uint16_t next_sequence() const { return sequence_; }
  std::uint32_t next_timestamp() const { return timestamp_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint8_t payload_type() const { return payload_type_; }

 private:
  RtpHeader header(bool marker);

  std::uint8_t payload_type_;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::uint32_t timestamp_;
};

//! The RTP payloads of one Annex-B access unit (single NAL units and FU-A fragments, each at most
//! kMtu less the header); the same for every stream, so a frame is cut once for all viewers.
std::vector<std::vector<std::uint8_t>> h264_rtp_payloads(std::span<const std::uint8_t> annex_b);

//! The NAL units of an Annex-B byte stream (start codes of three or four bytes), without their
//! start codes; empty units are left out.
std::vector<std::span<const std::uint8_t>> annex_b_nal_units(std::span<const std::uint8_t> annex_b);

//! RTP time advance for a sample duration: seconds x 90000, truncated, within 1..2^32-1.
std::uint32_t rtp_time_advance(std::uint64_t duration_us);

}  // namespace kelmora::transport::webrtc

#pragma once
// One frame's RTP payloads, cut once and shared read-only by every stream that sends the frame.
// Each payload is one block of the stack's memory, owned by that block: a viewer's packet is its
// own 12-byte header followed by a reference to the block, never a copy of it, and a packet the
// stack still holds (queued, kept for retransmission) keeps its block alive after the frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transport/packet.hpp"
#include "transport/webrtc/rtp_h264.hpp"

// The stack's memory block (GStreamer's GstMemory), named only by the sending code.
typedef struct _GstMemory GstMemory;

namespace kelmora::transport::packet {

struct FramePacket::RtpPayloads {
  //! Takes the payloads into blocks of their own.
  explicit RtpPayloads(std::vector<std::vector<std::uint8_t>> payloads);
  ~RtpPayloads();
  RtpPayloads(const RtpPayloads&) = delete;
  RtpPayloads& operator=(const RtpPayloads&) = delete;

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  //! The bytes of payload `i` (valid while this lives).
  std::span<const std::uint8_t> operator[](std::size_t i) const { return bytes_[i]; }
  //! The block holding payload `i`, borrowed: a packet takes a reference of its own.
  GstMemory* memory(std::size_t i) const { return blocks_[i]; }

 private:
  std::vector<GstMemory*> blocks_;
  std::vector<std::span<const std::uint8_t>> bytes_;
};

}  // namespace kelmora::transport::packet

namespace kelmora::transport::webrtc {

//! Packets of one frame written together: packet `i` is `headers[i]` followed by the frame's
//! payload `first + i`.
struct RtpPackets {
  std::span<const RtpHeader> headers;
  const packet::FramePacket::RtpPayloads& payloads;
  std::size_t first = 0;

  std::size_t size() const { return headers.size(); }
  std::span<const std::uint8_t> payload(std::size_t i) const { return payloads[first + i]; }
  //! Packet `i` as one run of bytes (a copy).
  std::vector<std::uint8_t> joined(std::size_t i) const;
};

}  // namespace kelmora::transport::webrtc

/*
 * Builds a shared FramePacket from one native frame record. Both public functions go through
 * make_packet and differ only in the sequence number and the codec converter they hand it.
 * take_bytes copies the payload into vectors the packet then owns, so the packet can outlive the
 * record.
 */
#include "native/frame_packet.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kelmora::native::bridge {
namespace {

using transport::packet::FramePacket;
using transport::packet::SharedFramePacket;

// Copies the bytes of a lent range (none when empty) and releases the range at once.
std::optional<std::vector<std::uint8_t>> take_bytes(const zrp_native_shared_bytes& bytes) {
  std::optional<std::vector<std::uint8_t>> out;
  if (bytes.data != nullptr && bytes.length != 0) out.emplace(bytes.data, bytes.data + bytes.length);
  zrp_native_release_shared_bytes(bytes);
  return out;
}

template <class Codec>
SharedFramePacket make_packet(const zrp_native_frame& record, std::uint64_t sequence, Codec codec) {
  // Both ranges are taken before the sample is checked: take_bytes also releases, so returning
  // earlier would leave the decoder configuration unreleased.
  auto sample = take_bytes(record.sample);
  auto config = take_bytes(record.decoder_config);
  if (!sample) return nullptr;
  auto packet = std::make_shared<FramePacket>();
  packet->sequence = sequence;
  packet->timestamp_us = record.pts_us;
  packet->keyframe = record.is_keyframe;
  packet->width = static_cast<std::uint32_t>(record.width);
  packet->height = static_cast<std::uint32_t>(record.height);
  // strlen needs a non-null pointer; with a null codec the packet keeps its initial value.
  if (record.codec != nullptr) packet->codec = codec(std::string_view(record.codec, std::strlen(record.codec)));
  packet->decoder_config = std::move(config);
  packet->data = std::move(*sample);
  return packet;
}

}  // namespace

SharedFramePacket session_frame_packet(const zrp_native_frame& record) {
  return make_packet(record, record.sequence, &FramePacket::session_codec);
}

SharedFramePacket android_frame_packet(const zrp_native_frame& record, std::uint64_t sequence) {
  return make_packet(record, sequence, &FramePacket::android_codec);
}

}  // namespace kelmora::native::bridge

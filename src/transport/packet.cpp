#include "transport/packet.hpp"

#include <cstring>

#include "env/settings.hpp"
#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace kelmora::transport::packet {
namespace {

// Copies the bytes of a lent range (none when empty) and releases the range at once.
std::optional<std::vector<std::uint8_t>> take_bytes(const zrp_native_shared_bytes& bytes) {
  std::optional<std::vector<std::uint8_t>> out;
  if (bytes.data != nullptr && bytes.length != 0) out.emplace(bytes.data, bytes.data + bytes.length);
  zrp_native_release_shared_bytes(bytes);
  return out;
}

template <class Codec>
std::shared_ptr<const FramePacket> make_packet(const zrp_native_frame& record, std::uint64_t sequence, Codec codec) {
  auto sample = take_bytes(record.sample);
  auto config = take_bytes(record.decoder_config);
  if (!sample) return nullptr;
  auto packet = std::make_shared<FramePacket>();
  packet->sequence = sequence;
  packet->timestamp_us = record.pts_us;
  packet->keyframe = record.is_keyframe;
  packet->width = static_cast<std::uint32_t>(record.width);
  packet->height = static_cast<std::uint32_t>(record.height);
  if (record.codec != nullptr) packet->codec = codec(std::string_view(record.codec, std::strlen(record.codec)));
  packet->decoder_config = std::move(config);
  packet->data = std::move(*sample);
  return packet;
}

}  // namespace

std::shared_ptr<const FramePacket> FramePacket::from_session_frame(const zrp_native_frame& record) {
  return make_packet(record, record.sequence, [](std::string_view raw) -> std::optional<std::string> {
    auto decoded = text::utf8_lossy(raw);
    auto trimmed = text::trim_unicode(decoded);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  });
}

std::shared_ptr<const FramePacket> FramePacket::from_android_frame(const zrp_native_frame& record,
                                                                  std::uint64_t sequence) {
  return make_packet(record, sequence, [](std::string_view raw) -> std::optional<std::string> {
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    return std::string(raw);
  });
}

}  // namespace kelmora::transport::packet

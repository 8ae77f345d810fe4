/*
 * Holds a frame's payloads in reference-counted GStreamer memory and builds packets around them.
 * For sending, each packet becomes a buffer with its own header and a shared payload block; the
 * joined form copies both into one vector instead.
 */
#include "transport/webrtc/rtp_payloads.hpp"

#include <mutex>

#include "transport/webrtc/internal/rtp_buffers.hpp"

namespace kelmora::transport::packet {

FramePacket::RtpPayloads::RtpPayloads(std::vector<std::vector<std::uint8_t>> payloads) {
  // The blocks come from the stack's allocator, which exists once the library is initialised.
  static std::once_flag initialised;
  std::call_once(initialised, [] { gst_init(nullptr, nullptr); });
  blocks_.reserve(payloads.size());
  bytes_.reserve(payloads.size());
  for (auto& payload : payloads) {
    // The vector moves to the heap so that its bytes keep their address for as long as the block
    // lives. The block's destroy callback deletes it once the last reference is gone.
    auto* owned = new std::vector<std::uint8_t>(std::move(payload));
    blocks_.push_back(gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(),
                                             owned, [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }));
    bytes_.emplace_back(owned->data(), owned->size());
  }
}

// Gives up only this object's references; buffers that still hold a block keep its bytes valid.
FramePacket::RtpPayloads::~RtpPayloads() {
  for (auto* block : blocks_) gst_memory_unref(block);
}

}  // namespace kelmora::transport::packet

namespace kelmora::transport::webrtc {

std::vector<std::uint8_t> RtpPackets::joined(std::size_t i) const {
  auto body = payload(i);
  std::vector<std::uint8_t> out;
  out.reserve(headers[i].size() + body.size());
  out.insert(out.end(), headers[i].begin(), headers[i].end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kelmora::transport::webrtc

namespace kelmora::transport::webrtc::internal {

GstBufferList* rtp_buffer_list(const RtpPackets& packets, GstClockTime stamp) {
  GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& header = packets.headers[i];
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, header.size(), nullptr);
    gst_buffer_fill(buffer, 0, header.data(), header.size());
    // Appending takes over the reference it is given, so an extra one is taken first and the frame
    // keeps its own.
    gst_buffer_append_memory(buffer, gst_memory_ref(packets.payloads.memory(packets.first + i)));
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = stamp;
    // The list takes ownership of the buffer, so it is not unreferenced here.
    gst_buffer_list_add(list, buffer);
  }
  return list;
}

}  // namespace kelmora::transport::webrtc::internal

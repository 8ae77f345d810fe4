// Arbitrary bytes as an H.264 frame: the first byte picks the key flag and how much of the rest
// is the decoder configuration. Beyond not reading outside the input (the sanitizers): the
// conversion's errors are the known five, and a converted access unit splits into units that
// lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/webrtc/h264_sample.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmora::transport;
  if (size < 2) return 0;
  packet::FramePacket frame;
  frame.keyframe = data[0] & 1;
  std::size_t config = (data[0] >> 1) % 40;
  if (config > size - 1) config = size - 1;
  if (data[0] & 0x80) frame.decoder_config = std::vector<std::uint8_t>(data + 1, data + 1 + config);
  frame.data.assign(data + 1 + config, data + size);

  (void)webrtc::h264_frame_is_decoder_sync(frame);
  if (auto detected = webrtc::detect_length_prefixed_nal_length_size(frame.data); detected && (*detected < 1 || *detected > 4))
    std::abort();
  auto au = webrtc::h264_annex_b_access_unit(frame);
  if (!au) {
    const auto& e = au.error();
    if (e != "truncated NAL length prefix" && e != "truncated NAL unit" && e != "truncated H.264 decoder configuration record" &&
        e != "truncated H.264 decoder configuration NAL unit" && !e.starts_with("invalid NAL length size "))
      std::abort();
    return 0;
  }
  for (auto unit : webrtc::split_annex_b_nal_units(*au)) {
    if (unit.empty() || unit.data() < au->data() || unit.data() + unit.size() > au->data() + au->size()) std::abort();
  }
  return 0;
}

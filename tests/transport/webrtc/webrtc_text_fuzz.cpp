// Arbitrary text as a browser's offer and as a data-channel message. Beyond not crashing: the
// chosen profile is six lower-case hex digits, a chosen payload type is one the offer lists
// with packetization mode 1, and rewriting an answer twice gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/webrtc/data_channel.hpp"
#include "transport/webrtc/h264_negotiation.hpp"
#include "transport/webrtc/sdp_candidates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmora::transport::webrtc;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profile = h264_profile_level_id("avc1.42c01f", text);
  if (profile.size() != 6 || profile.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
  if (auto choice = choose_h264_payload_type(text, profile); choice && choice->packetization_mode != 1) std::abort();
  auto once = rewrite_h264_answer(text, 96, h264_sdp_fmtp_line("avc1.42c01f", text));
  if (rewrite_h264_answer(once, 96, h264_sdp_fmtp_line("avc1.42c01f", text)) != once) std::abort();
  (void)summarize_sdp_candidate_types(text);
  (void)local_candidate_log_line("d", text);
  (void)read_webrtc_data_channel_message(text);
  return 0;
}

#pragma once
// Writing one frame to a video track: Annex-B conversion, packetization with the frame's time
// advance, and paced writes under the frame's budget.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <span>
#include <vector>

#include "error/result.hpp"
#include "transport/packet.hpp"
#include "transport/webrtc/rtp_h264.hpp"
#include "transport/webrtc/rtp_payloads.hpp"
#include "transport/webrtc/stream_timing.hpp"

namespace kelmora::transport::webrtc {

//! The frame-write outcome: written, or the budget ran out (the rest of the frame was not sent).
enum class FrameWrite { Written, TimedOut };

//! Where a stream writes its RTP packets (the peer connection, or a test's recorder): the
//! packets written together, in order.
using RtpWriter = std::function<error::Result<void>(const RtpPackets&)>;

//! The frame's RTP payloads (its Annex-B access unit cut into single NAL units and FU-A
//! fragments), made by the first caller and shared by every stream that sends the frame; a
//! conversion error is returned to each caller.
error::Result<std::shared_ptr<const packet::FramePacket::RtpPayloads>, std::string> shared_rtp_payloads(
    const packet::FramePacket& frame);

//! One frame, packetized with `duration`'s time advance, under the budget of `write_budget`;
//! logs the time-out line when the budget runs out.
error::Result<FrameWrite> write_frame_sample_with_timeout(Micros duration, const RtpWriter& writer,
                                                          H264Packetizer& packetizer, const packet::FramePacket& frame,
                                                          bool realtime, Micros realtime_duration);

}  // namespace kelmora::transport::webrtc

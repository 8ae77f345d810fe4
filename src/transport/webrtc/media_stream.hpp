#pragma once
// The media stream of one answered offer: a thread of its own that writes the source's frames
// to the peer connection's video track under a per-frame budget, asks for key frames after
// losses, and ends when the peer goes away, a newer stream replaces it, the source ends or a
// write fails. Also the RTCP reader's key-frame requests and the per-connection command channel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "error/result.hpp"
#include "transport/packet.hpp"
#include "transport/webrtc/media_stream_registry.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/rtp_h264.hpp"
#include "transport/webrtc/stream_command.hpp"
#include "transport/webrtc/stream_timing.hpp"
#include "transport/webrtc/video_source.hpp"

namespace kelmora::transport::webrtc {

//! The stream's inbox: stop signal, commands and frames, each waking the stream's thread.
class StreamMailbox;

//! The media-stream command channel of one peer connection (unbounded).
struct WebRtcCommandChannel {
  WebRtcStreamCommandSender sender;
  std::shared_ptr<StreamMailbox> receiver;
};
WebRtcCommandChannel make_webrtc_command_channel();

//! The frame-write outcome: written, or the budget ran out (the rest of the frame was not sent).
enum class FrameWrite { Written, TimedOut };

//! Where a stream writes its RTP packets (the peer connection, or a test's recorder).
using RtpWriter = std::function<error::Result<void>(std::span<const std::uint8_t>)>;

//! One frame: Annex-B conversion, packetization with `duration`'s time advance, paced writes.
error::Result<void> write_frame_sample(Micros duration, const RtpWriter& writer, H264Packetizer& packetizer,
                                       const packet::FramePacket& frame, bool realtime,
                                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                       bool* timed_out = nullptr);
//! `write_frame_sample` under the frame's budget; logs the time-out line.
error::Result<FrameWrite> write_frame_sample_with_timeout(Micros duration, const RtpWriter& writer,
                                                          H264Packetizer& packetizer, const packet::FramePacket& frame,
                                                          bool realtime, Micros realtime_duration);

struct WebRtcMediaStream {
  api::routes::AppState state;
  std::string device;
  //! As sent in the offer (untrimmed).
  std::optional<std::string> client_id;
  WebRtcMediaStreamRegistration registration;
  std::shared_ptr<WebRtcVideoSource> source;
  packet::SharedFramePacket first_frame;
  std::shared_ptr<StreamPeer> peer;
  //! The payload type the answer negotiated.
  int payload_type = 96;
  std::shared_ptr<StreamMailbox> commands;

  //! The stream; returns when it has ended and released everything.
  void run();
};

//! Runs the stream on a detached thread of its own.
void spawn_webrtc_media_stream(WebRtcMediaStream stream);

//! Installs the RTCP reader: each compound with a PLI or FIR gives one source key-frame request.
void start_rtcp_reader(PeerConnection& peer, std::shared_ptr<WebRtcVideoSource> source, std::string device,
                       std::shared_ptr<metrics::counters::Metrics> metrics);

//! A source key-frame request (an Android source also counts it).
void request_source_keyframe(WebRtcVideoSource& source, metrics::counters::Metrics& metrics);

}  // namespace kelmora::transport::webrtc

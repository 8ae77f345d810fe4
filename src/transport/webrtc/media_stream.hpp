#pragma once
// The media stream of one answered offer: a thread of its own (in the service's media-stream
// table) that writes the source's frames to the peer connection's video track under a per-frame
// budget, asks for key frames after losses, and ends when the peer goes away, a newer stream
// replaces it, the service stops, the source ends or a write fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "error/result.hpp"
#include "transport/packet.hpp"
#include "transport/webrtc/frame_writer.hpp"
#include "transport/webrtc/media_stream_registry.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/rtcp_reader.hpp"
#include "transport/webrtc/stream_command.hpp"
#include "transport/webrtc/stream_mailbox.hpp"
#include "transport/webrtc/video_source.hpp"

namespace kelmora::transport::webrtc {

//! The media-stream command channel of one peer connection (unbounded).
struct WebRtcCommandChannel {
  WebRtcStreamCommandSender sender;
  std::shared_ptr<StreamMailbox> receiver;
};
WebRtcCommandChannel make_webrtc_command_channel();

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

  //! The stream; returns when it has ended and released everything (its peer connection torn
  //! down, or given up on after a short wait; not waited for when the service stops, whose stop
  //! waits for every teardown under its own bound).
  void run();
  //! The ending steps of a stream that never ran: registration, foreground entry, connection.
  void abandon();

 private:
  void release(bool android, bool wait_teardown);
};

class MediaStreamTable;

//! Runs the stream in `table` (none: the process-wide one).
void spawn_webrtc_media_stream(WebRtcMediaStream stream, std::shared_ptr<MediaStreamTable> table);

}  // namespace kelmora::transport::webrtc

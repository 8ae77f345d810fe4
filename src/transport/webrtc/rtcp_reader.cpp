/*
 * Passes each key-frame request from the peer on to the video source, which the stored callback
 * keeps alive through its shared pointer.
 */
#include "transport/webrtc/rtcp_reader.hpp"

#include "logging/logging.hpp"

namespace kelmora::transport::webrtc {

void start_rtcp_reader(PeerConnection& peer, std::shared_ptr<WebRtcVideoSource> source, std::string device) {
  peer.on_keyframe_request([source, device] {
    logging::info("kelmora::webrtc", "WebRTC RTCP requested keyframe for {}", device);
    source->request_keyframe();
  });
}

}  // namespace kelmora::transport::webrtc

#pragma once
// The browser's key-frame requests: each RTCP compound packet with a PLI or FIR asks the
// stream's source for one key frame.
#include <memory>
#include <string>

#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/video_source.hpp"

namespace kelmora::transport::webrtc {

//! Installs the RTCP reader on `peer`: each compound with a PLI or FIR gives one source
//! key-frame request (every source counts its own requests).
void start_rtcp_reader(PeerConnection& peer, std::shared_ptr<WebRtcVideoSource> source, std::string device);

}  // namespace kelmora::transport::webrtc

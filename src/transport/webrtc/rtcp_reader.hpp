#pragma once
// The browser's key-frame requests: each RTCP compound packet with a PLI or FIR asks the
// stream's source for one key frame.
#include <memory>
#include <string>

#include "metrics/counters.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/video_source.hpp"

namespace kelmora::transport::webrtc {

//! Installs the RTCP reader on `peer`: each compound with a PLI or FIR gives one source
//! key-frame request.
void start_rtcp_reader(PeerConnection& peer, std::shared_ptr<WebRtcVideoSource> source, std::string device,
                       std::shared_ptr<metrics::counters::Metrics> metrics);

//! A source key-frame request (an Android source also counts it).
void request_source_keyframe(WebRtcVideoSource& source, metrics::counters::Metrics& metrics);

}  // namespace kelmora::transport::webrtc

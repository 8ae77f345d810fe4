#include "transport/webrtc/rtcp_reader.hpp"

#include "logging/logging.hpp"

namespace kelmora::transport::webrtc {

void request_source_keyframe(WebRtcVideoSource& source, metrics::counters::Metrics& metrics) {
  // A simulator session counts its own requests.
  if (source.is_android()) metrics::counters::Metrics::add(metrics.keyframe_requests);
  source.request_keyframe();
}

void start_rtcp_reader(PeerConnection& peer, std::shared_ptr<WebRtcVideoSource> source, std::string device,
                       std::shared_ptr<metrics::counters::Metrics> metrics) {
  peer.on_keyframe_request([source, device, metrics] {
    logging::info("kelmora::webrtc", "WebRTC RTCP requested keyframe for {}", device);
    request_source_keyframe(*source, *metrics);
  });
}

}  // namespace kelmora::transport::webrtc

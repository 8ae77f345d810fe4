#pragma once
// The SDP of a peer connection's answer (answer_sdp.cpp): finding the video section, and naming
// the sender's media stream and track in it.
#include <string>
#include <string_view>

#include <gst/sdp/sdp.h>

namespace kelmora::transport::webrtc::internal {

//! The first video section of `message`; none when it has no video.
GstSDPMedia* video_media(GstSDPMessage* message);

// The video section names the sender's media stream and track: one "a=msid:" line and the
// same pair on its "a=ssrc:… msid:" line (the element names the track after its transceiver).
std::string with_track_ids(std::string_view sdp, std::string_view stream, std::string_view track);

}  // namespace kelmora::transport::webrtc::internal

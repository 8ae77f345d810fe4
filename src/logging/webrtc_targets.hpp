#pragma once
// Log targets of the WebRTC stack (GStreamer webrtcbin with libnice). The live-stream code
// logs the stack's messages under these names and the default filter quietens them.
#include <string_view>

namespace kelmora::logging::webrtc_targets {

//! GStreamer's own debug output.
inline constexpr std::string_view gstreamer = "gstreamer";
//! webrtcbin: negotiation, DTLS, data channels.
inline constexpr std::string_view webrtc = "webrtc";
//! libnice: ICE connectivity, STUN and TURN.
inline constexpr std::string_view ice = "nice";
//! libnice's multicast-DNS candidate resolution: noisy on every LAN, off by default.
inline constexpr std::string_view mdns = "nice::mdns";

}  // namespace kelmora::logging::webrtc_targets

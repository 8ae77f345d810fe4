#pragma once
// What a data channel asks of its viewer's media stream, and the sending end of the
// per-connection channel it travels on.
#include <functional>

namespace kelmora::transport::webrtc {

struct WebRtcStreamCommand {
  bool force_keyframe = false;
  bool snapshot = false;
  bool operator==(const WebRtcStreamCommand&) const = default;
};

//! Sends one command without waiting; false once the media stream has ended (the command is
//! then dropped). The media stream's owner binds it to its unbounded command channel.
using WebRtcStreamCommandSender = std::function<bool(const WebRtcStreamCommand&)>;

}  // namespace kelmora::transport::webrtc

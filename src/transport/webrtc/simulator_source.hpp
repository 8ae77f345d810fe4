#pragma once
// The simulator road of an offer: the device's live session as a video source, and the
// control data channels that drive it.
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "transport/webrtc/offer.hpp"

namespace kelmora::transport::webrtc {

//! Applies `streamConfig`, gets and starts the device's session (a failed start removes it from
//! the registry) and records a non-blank client id as in the foreground.
error::AppResult<std::shared_ptr<WebRtcVideoSource>> simulator_video_source(const api::routes::AppState& state,
                                                                             const std::string& device,
                                                                             const WebRtcOfferPayload& payload);

//! Accepts "kelmora-control" and "kelmora-telemetry" and hands their messages to the control
//! data-channel handler of the device's session.
void install_control_data_channels(PeerConnection& peer, const api::routes::AppState& state,
                                   std::shared_ptr<WebRtcVideoSource> source, const std::string& device,
                                   WebRtcStreamCommandSender commands);

}  // namespace kelmora::transport::webrtc

#pragma once
// The device roads of an offer: a simulator's live session or an Android emulator's own source
// as the video source, and the control data channels that drive them.
#include <memory>
#include <string>

#include "app_state/app_state.hpp"
#include "transport/webrtc/android_source.hpp"
#include "transport/webrtc/offer.hpp"

namespace kelmora::simulators::session {
class SimulatorSession;
}

namespace kelmora::transport::webrtc {

//! A simulator's session as a video source: what `simulator_video_source` gives an offer once
//! the session has started.
std::shared_ptr<WebRtcVideoSource> session_video_source(simulators::session::SimulatorSession session);

//! An Android id ("android:" and more): a source of its own with the `streamConfig` quality, its
//! native encoder and encoder thread (one of the feeders of `media`'s table). Otherwise applies
//! `streamConfig`, gets and starts the device's session (a failed start removes it from the
//! registry) and records a non-blank client id as in the foreground.
error::AppResult<std::shared_ptr<WebRtcVideoSource>> simulator_video_source(const api::routes::AppState& state,
                                                                             const WebRtcMedia& media,
                                                                             const std::string& device,
                                                                             const WebRtcOfferPayload& payload);

//! Accepts "kelmora-control" and "kelmora-telemetry" on an Android peer connection and hands
//! their messages to the Android data-channel handler.
void register_android_data_channel(PeerConnection& peer, AndroidWebRtcSource source, const api::routes::AppState& state,
                                   const std::string& device, WebRtcStreamCommandSender commands);

//! Accepts "kelmora-control" and "kelmora-telemetry" and hands their messages to the data-channel
//! handler of the source's kind (the device's session, or the Android source).
void install_control_data_channels(PeerConnection& peer, const api::routes::AppState& state,
                                   std::shared_ptr<WebRtcVideoSource> source, const std::string& device,
                                   WebRtcStreamCommandSender commands);

}  // namespace kelmora::transport::webrtc

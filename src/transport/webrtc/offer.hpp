#pragma once
// The negotiation of one viewer's offer: checks, the device's video source, a decoder-sync key
// frame, the peer connection with its video sender and data channels, the non-trickle answer,
// then the media stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "app_state/app_state.hpp"
#include "stream_settings/quality_change.hpp"
#include "error/app_error.hpp"
#include "json/schema.hpp"
#include "transport/webrtc/peer_connection.hpp"
#include "transport/webrtc/stream_command.hpp"
#include "transport/webrtc/video_source.hpp"

namespace kelmora::transport::webrtc {

struct WebRtcOfferPayload {
  std::optional<std::string> client_id;
  std::string sdp;
  std::optional<api::routes::StreamQualityPayload> stream_config;
  std::string type;
  std::optional<std::string> transport;
};
const json::Struct<WebRtcOfferPayload>& json_schema(json::Tag<WebRtcOfferPayload>);

struct WebRtcVideoMetadata {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WebRtcAnswerPayload {
  std::string sdp;
  std::string type = "answer";
  WebRtcVideoMetadata video;
};
//! {"sdp", "type", "video": {"width", "height"}} in this order.
std::string answer_body(const WebRtcAnswerPayload& answer);

class WebRtcStack;
class MediaStreamTable;

//! The service's WebRTC loop and media-stream table, which only the offers and their streams
//! use; none: the process-wide ones (a state made without a service).
struct WebRtcMedia {
  std::shared_ptr<WebRtcStack> stack;
  std::shared_ptr<MediaStreamTable> streams;
};

//! Prepares the device's video source for an offer (steps that differ per device kind).
using VideoSourceFactory = std::function<error::AppResult<std::shared_ptr<WebRtcVideoSource>>(
    const api::routes::AppState&, const WebRtcMedia&, const std::string& device, const WebRtcOfferPayload&)>;

//! Installs the message handling of the data channels the browser opens on `peer`.
using DataChannelInstaller = std::function<void(PeerConnection& peer, const api::routes::AppState&,
                                                std::shared_ptr<WebRtcVideoSource> source, const std::string& device,
                                                WebRtcStreamCommandSender commands)>;

struct OfferServices {
  VideoSourceFactory source;
  DataChannelInstaller data_channels;
  //! Fails that step of building the peer connection (test seam).
  std::optional<PeerStep> fail_step;
  //! Where the peer connection and the media stream run.
  WebRtcMedia media;
};

//! The services the route uses (a simulator source and the control data channels), on the
//! process-wide WebRTC loop and table until the route gives its own.
OfferServices& offer_services();

//! The negotiation; blocks its caller (run it on the blocking pool) for at most about 11 s.
//! Once `client_gone` is requested it stops at its next wait, releases what it built and
//! registers nothing (no stream of the client is replaced).
error::AppResult<WebRtcAnswerPayload> create_answer(const api::routes::AppState& state, std::string device,
                                                    WebRtcOfferPayload payload, const OfferServices& services,
                                                    std::stop_token client_gone = {});

//! The ICE part of a peer connection's configuration for a service bound to `bind`: loopback
//! candidates only and no ICE server for a loopback address, else the settings now in force.
PeerConnectionConfig peer_connection_config(const net::IpAddress& bind);

}  // namespace kelmora::transport::webrtc

#include "transport/webrtc/offer.hpp"

#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "json/text.hpp"
#include "logging/logging.hpp"
#include "text/ascii.hpp"
#include "transport/webrtc/h264_negotiation.hpp"
#include "transport/webrtc/h264_sample.hpp"
#include "transport/webrtc/ice_settings.hpp"
#include "transport/webrtc/media_stream.hpp"
#include "transport/webrtc/sdp_candidates.hpp"
#include "transport/webrtc/simulator_source.hpp"

namespace kelmora::transport::webrtc {
namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::string_view kOfferTarget = "kelmora::webrtc";
constexpr auto kKeyframeWait = 5s;
constexpr auto kShortGathering = 250ms;
constexpr auto kLongGathering = 3s;

constexpr const char* kStreamId = "kelmora";
constexpr const char* kTrackId = "kelmora-video";

using error::AppError;

AppError step_error(const PeerStepError& failed) {
  switch (failed.step) {
    case PeerStep::codec: return AppError::internal("register WebRTC H.264 codec: " + failed.message());
    case PeerStep::interceptors: return AppError::internal("register WebRTC interceptors: " + failed.message());
    case PeerStep::connection: return AppError::internal("create WebRTC peer connection: " + failed.message());
    case PeerStep::track: break;
  }
  return AppError::internal("add WebRTC video track: " + failed.message());
}

// Closes the peer connection on every path that does not hand it to the media stream.
struct CloseUnlessKept {
  std::shared_ptr<PeerConnection> peer;
  ~CloseUnlessKept() {
    if (peer) peer->close();
  }
};
}  // namespace

const json::Struct<WebRtcOfferPayload>& json_schema(json::Tag<WebRtcOfferPayload>) {
  static const auto schema = json::Struct<WebRtcOfferPayload>("WebRtcOfferPayload")
                                 .optional("clientId", &WebRtcOfferPayload::client_id)
                                 .required("sdp", &WebRtcOfferPayload::sdp)
                                 .optional("streamConfig", &WebRtcOfferPayload::stream_config)
                                 .required("type", &WebRtcOfferPayload::type)
                                 .optional("transport", &WebRtcOfferPayload::transport)
                                 .allow_array();
  return schema;
}

std::string answer_body(const WebRtcAnswerPayload& answer) {
  nlohmann::ordered_json body;
  body["sdp"] = answer.sdp;
  body["type"] = answer.type;
  body["video"] = {{"width", answer.video.width}, {"height", answer.video.height}};
  return json::dump(body);
}

OfferServices& offer_services() {
  static OfferServices services{simulator_video_source, install_control_data_channels};
  return services;
}

PeerConnectionConfig peer_connection_config(const net::IpAddress& bind) {
  PeerConnectionConfig config;
  if (bind.is_loopback()) {
    // Viewers of a loopback-bound service are on this machine: UDP candidates on the loopback
    // address alone, and no STUN or TURN server to ask (a relay-only agent without one would
    // gather nothing, so the relay policy does not apply either).
    config.local_addresses = {bind.is_v4() ? "127.0.0.1" : "::1"};
    config.udp_only = true;
    return config;
  }
  auto servers = webrtcbin_ice_servers(ice_servers());
  for (const auto& dropped : servers.dropped)
    logging::info(kOfferTarget, "WebRTC ICE server URL not used: {} ({})", dropped.url, dropped.reason);
  config.stun_server = servers.stun_server;
  config.turn_servers = servers.turn_servers;
  config.relay_only = ice_transport_policy() == IceTransportPolicy::relay;
  auto loopback = env::get("KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES");
  config.loopback_candidates = loopback && text::trim(*loopback) == "1";
  return config;
}

error::AppResult<WebRtcAnswerPayload> create_answer(const api::routes::AppState& state, std::string device,
                                                    WebRtcOfferPayload payload, const OfferServices& services,
                                                    std::stop_token client_gone) {
  // A client that has gone is not answered: what was built is released, nothing registered.
  auto abandoned = [&]() -> std::optional<AppError> {
    if (!client_gone.stop_requested()) return std::nullopt;
    logging::info(kOfferTarget, "WebRTC offer for {} abandoned by its client", device);
    return AppError::internal("The WebRTC offer was abandoned by its client.");
  };
  // Only an offer, and only over media tracks.
  if (payload.type != "offer") return AppError::bad_request("WebRTC payload must include type `offer`.");
  if (payload.transport)
    return AppError::bad_request("Unsupported WebRTC transport. KelMora streams WebRTC video over media tracks.");
  // The device's video source (started for this device if it is not running).
  if (!services.source) return AppError::internal("WebRTC video sources are not available");
  auto made = services.source(state, services.media, device, payload);
  if (!made.ok()) return made.error();
  std::shared_ptr<WebRtcVideoSource> source = *made;
  if (auto gone = abandoned()) return *gone;
  // A viewer without a client id reports no foreground state: it counts as watching from its
  // key-frame wait until its stream is registered, as a client id does once the source has
  // recorded it in the foreground.
  std::optional<AnonymousOfferHold> anonymous_offer;
  if (!payload.client_id || text::trim(*payload.client_id).empty())
    anonymous_offer.emplace(webrtc_media_streams(), device);

  // What the peer offers and which ICE servers it was told about.
  if (logging::enabled(logging::Level::Info, kOfferTarget)) {
    auto configured = env::get_utf8("KELMORA_WEBRTC_ICE_SERVERS");
    std::string servers = configured && !text::trim(*configured).empty() ? *configured : client_ice_servers().front().urls.front();
    logging::info(kOfferTarget, "WebRTC offer for {}: remote_candidates={} remote_candidate_types={} ice_servers={} ice_transport_policy={}",
                  device, count_sdp_candidates(payload.sdp), summarize_sdp_candidate_types(payload.sdp), servers,
                  ice_transport_policy_label());
  }

  // A key frame a decoder can start from, under one deadline.
  auto deadline = Clock::now() + kKeyframeWait;
  packet::SharedFramePacket first;
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) return AppError::native("Timed out waiting for a device H.264 keyframe.");
    auto frame =
        source->wait_for_keyframe(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), client_gone);
    if (auto gone = abandoned()) return *gone;
    if (!frame) return AppError::native("Timed out waiting for a device H.264 keyframe.");
    if (h264_frame_is_decoder_sync(*frame)) {
      first = frame;
      break;
    }
    source->request_keyframe();
  }

  // The codec must be H.264; its fmtp line and profile shape the answer.
  auto codec = text::ascii_lower(first->codec.value_or(""));
  if (!is_h264_codec(codec))
    return AppError::bad_request(
        "WebRTC preview requires H.264. Restart KelMora with `--video-codec auto`, `hardware`, or `software`.");
  auto fmtp = h264_sdp_fmtp_line(codec, payload.sdp);
  auto profile = h264_profile_level_id(codec, payload.sdp);

  // The peer connection, closed again unless the stream takes it.
  auto config = peer_connection_config(state.config.bind);
  config.stack = services.media.stack;
  config.fail_step = services.fail_step;
  auto created = PeerConnection::create(config);
  if (!created.ok()) return step_error(created.error());
  CloseUnlessKept guard{*created};
  auto& peer = *guard.peer;

  // Diagnostics, the command channel, the data channels and the RTCP reader, before negotiation.
  peer.register_diagnostics(device);
  auto commands = make_webrtc_command_channel();
  if (services.data_channels) services.data_channels(peer, state, source, device, commands.sender);
  start_rtcp_reader(peer, source, device);

  // Negotiate, then gather candidates: briefly when the offer has a host candidate, longer
  // (once more if none came) otherwise.
  auto first_wait =
      has_sdp_candidate_type(payload.sdp, "host") && ice_transport_policy_label() == "all" ? kShortGathering : kLongGathering;
  if (auto parsed = peer.parse_offer(payload.sdp); !parsed.ok())
    return AppError::bad_request("invalid WebRTC offer: " + parsed.error().message());
  auto format = choose_h264_payload_type(payload.sdp, profile);
  if (!format)
    return AppError::bad_request("set remote WebRTC offer: the offer has no H.264 video with packetization mode 1");
  // The video track takes the offer's payload type, so it is added once the offer is read.
  if (auto track = peer.add_video_track(SendCodec{static_cast<int>(format->payload_type), kStreamId, kTrackId}); !track.ok())
    return step_error(track.error());
  if (auto remote = peer.set_remote_offer(); !remote.ok())
    return AppError::bad_request("set remote WebRTC offer: " + remote.error().message());
  if (auto gone = abandoned()) return *gone;
  auto pt = format->payload_type;
  if (auto answer = peer.create_answer([&](std::string sdp) { return rewrite_h264_answer(sdp, pt, fmtp); }); !answer.ok())
    return AppError::internal("create WebRTC answer: " + answer.error().message());
  if (auto local = peer.set_local_answer(); !local.ok()) return AppError::internal("set WebRTC answer: " + local.error().message());
  if (auto gone = abandoned()) return *gone;
  bool complete = peer.wait_gathering_complete(first_wait, client_gone);
  if (auto gone = abandoned()) return *gone;
  auto local_sdp = peer.local_description();
  if (!local_sdp) return AppError::internal("WebRTC local description was not set.");
  if (!complete && count_sdp_candidates(*local_sdp) == 0) {
    peer.wait_gathering_complete(kLongGathering, client_gone);
    if (auto gone = abandoned()) return *gone;
    local_sdp = peer.local_description();
    if (!local_sdp) return AppError::internal("WebRTC local description was not set.");
  }

  // Register the stream, hand it the peer connection and answer.
  if (logging::enabled(logging::Level::Info, kOfferTarget))
    logging::info(kOfferTarget, "WebRTC answer for {}: local_candidates={} local_candidate_types={}", device,
                  count_sdp_candidates(*local_sdp), summarize_sdp_candidate_types(*local_sdp));
  std::optional<std::string_view> client;
  if (payload.client_id) client = *payload.client_id;
  // The registration replaces the client's older stream: never for a client that has gone.
  if (auto gone = abandoned()) return *gone;
  auto registration = register_webrtc_media_stream(device, client, true);
  WebRtcAnswerPayload answer{*local_sdp, "answer", {first->width, first->height}};
  spawn_webrtc_media_stream(WebRtcMediaStream{state, device, payload.client_id, registration, source, first,
                                              std::move(guard.peer), static_cast<int>(pt), commands.receiver},
                            services.media.streams);
  return answer;
}

}  // namespace kelmora::transport::webrtc

/*
 * Translates client stream reports between JSON and `ClientStreamStats`. `json_schema` describes
 * the reading side by pairing each key with a member, and `client_stream_stats_value` does the
 * writing side through the `put` helpers. The two lists are separate and nothing here compares
 * them, so a new field has to be added to both, at the same position as in the struct.
 */
#include "metrics/client_stream_stats.hpp"

#include <nlohmann/json.hpp>

namespace kelmora::metrics::counters {
namespace {

// Writes the key in both cases, so an absent value stays distinct from a real zero: a width of 0
// gives `0`, an empty optional gives `null`.
template <class T>
void put(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
  else out[key] = nullptr;
}

// The required strings need their own overload, because a plain `std::string` does not match
// `std::optional<T>` in template deduction. An empty string is written as an empty string, not as
// null.
void put(nlohmann::ordered_json& out, const char* key, const std::string& value) { out[key] = value; }

}  // namespace

const json::Struct<ClientStreamStats>& json_schema(json::Tag<ClientStreamStats>) {
  // Built on the first call and shared afterwards; C++ guarantees that concurrent first calls
  // initialise a local static once. The order of the chain is the order of the array form: index 0
  // is `clientId`, 1 is `kind`, 2 is `timestampMs`, and 50 is `visualSampleCount`. Inserting a key
  // in the middle shifts each later index and so changes how arrays in the present layout are
  // read.
  static const auto schema = json::Struct<ClientStreamStats>("ClientStreamStats")
        .required("clientId", &ClientStreamStats::client_id)
        .required("kind", &ClientStreamStats::kind)
        .optional("timestampMs", &ClientStreamStats::timestamp_ms)
        .optional("udid", &ClientStreamStats::udid)
        .optional("connectionId", &ClientStreamStats::connection_id)
        .optional("status", &ClientStreamStats::status)
        .optional("detail", &ClientStreamStats::detail)
        .optional("error", &ClientStreamStats::error)
        .optional("iceConnectionState", &ClientStreamStats::ice_connection_state)
        .optional("peerConnectionState", &ClientStreamStats::peer_connection_state)
        .optional("iceGatheringState", &ClientStreamStats::ice_gathering_state)
        .optional("signalingState", &ClientStreamStats::signaling_state)
        .optional("localCandidateSummary", &ClientStreamStats::local_candidate_summary)
        .optional("remoteCandidateSummary", &ClientStreamStats::remote_candidate_summary)
        .optional("selectedCandidatePair", &ClientStreamStats::selected_candidate_pair)
        .optional("url", &ClientStreamStats::url)
        .optional("userAgent", &ClientStreamStats::user_agent)
        .optional("clientBundle", &ClientStreamStats::client_bundle)
        .optional("visibilityState", &ClientStreamStats::visibility_state)
        .optional("focused", &ClientStreamStats::focused)
        .optional("codec", &ClientStreamStats::codec)
        .optional("width", &ClientStreamStats::width)
        .optional("height", &ClientStreamStats::height)
        .optional("receivedPackets", &ClientStreamStats::received_packets)
        .optional("decodedFrames", &ClientStreamStats::decoded_frames)
        .optional("renderedFrames", &ClientStreamStats::rendered_frames)
        .optional("decoderDroppedFrames", &ClientStreamStats::decoder_dropped_frames)
        .optional("droppedFrames", &ClientStreamStats::dropped_frames)
        .optional("packetsLost", &ClientStreamStats::packets_lost)
        .optional("presentationDroppedFrames", &ClientStreamStats::presentation_dropped_frames)
        .optional("iceRestarts", &ClientStreamStats::ice_restarts)
        .optional("iceRestartReason", &ClientStreamStats::ice_restart_reason)
        .optional("reconnects", &ClientStreamStats::reconnects)
        .optional("reconnectReason", &ClientStreamStats::reconnect_reason)
        .optional("frameSequence", &ClientStreamStats::frame_sequence)
        .optional("decodeQueueSize", &ClientStreamStats::decode_queue_size)
        .optional("waitingForKeyFrame", &ClientStreamStats::waiting_for_key_frame)
        .optional("packetFps", &ClientStreamStats::packet_fps)
        .optional("decodedFps", &ClientStreamStats::decoded_fps)
        .optional("droppedFps", &ClientStreamStats::dropped_fps)
        .optional("pageFps", &ClientStreamStats::page_fps)
        .optional("appFps", &ClientStreamStats::app_fps)
        .optional("latestRenderMs", &ClientStreamStats::latest_render_ms)
        .optional("maxRenderMs", &ClientStreamStats::max_render_ms)
        .optional("averageRenderMs", &ClientStreamStats::average_render_ms)
        .optional("latestFrameGapMs", &ClientStreamStats::latest_frame_gap_ms)
        .optional("visualBadPixelRatio", &ClientStreamStats::visual_bad_pixel_ratio)
        .optional("visualMaxPixelDiff", &ClientStreamStats::visual_max_pixel_diff)
        .optional("visualMaxTileDiff", &ClientStreamStats::visual_max_tile_diff)
        .optional("visualMeanDiff", &ClientStreamStats::visual_mean_diff)
        .optional("visualSampleCount", &ClientStreamStats::visual_sample_count)
        .allow_array();
  // The object has static storage, so the reference outlives the call.
  return schema;
}

nlohmann::ordered_json client_stream_stats_value(const ClientStreamStats& report) {
  // `ordered_json` keeps keys in the order of insertion, so the sequence of calls below fixes the
  // order of the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The keys must match the schema's letter for letter. A misspelt one still compiles, but reading
  // the object back would then skip it as unknown.
  put(out, "clientId", report.client_id);
  put(out, "kind", report.kind);
  put(out, "timestampMs", report.timestamp_ms);
  put(out, "udid", report.udid);
  put(out, "connectionId", report.connection_id);
  put(out, "status", report.status);
  put(out, "detail", report.detail);
  put(out, "error", report.error);
  put(out, "iceConnectionState", report.ice_connection_state);
  put(out, "peerConnectionState", report.peer_connection_state);
  put(out, "iceGatheringState", report.ice_gathering_state);
  put(out, "signalingState", report.signaling_state);
  put(out, "localCandidateSummary", report.local_candidate_summary);
  put(out, "remoteCandidateSummary", report.remote_candidate_summary);
  put(out, "selectedCandidatePair", report.selected_candidate_pair);
  put(out, "url", report.url);
  put(out, "userAgent", report.user_agent);
  put(out, "clientBundle", report.client_bundle);
  put(out, "visibilityState", report.visibility_state);
  // False is a reported value and is written as `false`; only a client that left the key out gets
  // null.
  put(out, "focused", report.focused);
  put(out, "codec", report.codec);
  put(out, "width", report.width);
  put(out, "height", report.height);
  // The counts are written as JSON integers, not doubles, so they stay exact above 2^53
  // (9,007,199,254,740,992).
  put(out, "receivedPackets", report.received_packets);
  put(out, "decodedFrames", report.decoded_frames);
  put(out, "renderedFrames", report.rendered_frames);
  // The three dropped-frame counts (decoder, plain and presentation) keep their own keys and are
  // not summed or reconciled here.
  put(out, "decoderDroppedFrames", report.decoder_dropped_frames);
  put(out, "droppedFrames", report.dropped_frames);
  put(out, "packetsLost", report.packets_lost);
  put(out, "presentationDroppedFrames", report.presentation_dropped_frames);
  put(out, "iceRestarts", report.ice_restarts);
  put(out, "iceRestartReason", report.ice_restart_reason);
  put(out, "reconnects", report.reconnects);
  put(out, "reconnectReason", report.reconnect_reason);
  put(out, "frameSequence", report.frame_sequence);
  put(out, "decodeQueueSize", report.decode_queue_size);
  put(out, "waitingForKeyFrame", report.waiting_for_key_frame);
  // The rates and timings are doubles. The JSON library prints NaN and infinity as null, so in the
  // text such a value looks the same as an absent one.
  put(out, "packetFps", report.packet_fps);
  put(out, "decodedFps", report.decoded_fps);
  put(out, "droppedFps", report.dropped_fps);
  put(out, "pageFps", report.page_fps);
  put(out, "appFps", report.app_fps);
  put(out, "latestRenderMs", report.latest_render_ms);
  put(out, "maxRenderMs", report.max_render_ms);
  put(out, "averageRenderMs", report.average_render_ms);
  put(out, "latestFrameGapMs", report.latest_frame_gap_ms);
  put(out, "visualBadPixelRatio", report.visual_bad_pixel_ratio);
  put(out, "visualMaxPixelDiff", report.visual_max_pixel_diff);
  put(out, "visualMaxTileDiff", report.visual_max_tile_diff);
  put(out, "visualMeanDiff", report.visual_mean_diff);
  // An integer again after the run of doubles: `put` takes the type from the member, so changing a
  // member's type changes the JSON type with no edit here.
  put(out, "visualSampleCount", report.visual_sample_count);
  return out;
}

}  // namespace kelmora::metrics::counters

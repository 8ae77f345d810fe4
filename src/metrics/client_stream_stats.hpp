#pragma once
// One statistics report of a browser stream client. The service interprets only `client_id`,
// `kind` and `timestamp_ms` (and the live stream its foreground fields `udid` and
// `visibility_state`); every other field is kept and written back as the client sent it.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "json/schema.hpp"

namespace kelmora::metrics::counters {

//! Fields in declaration order (the order of the array form and of the written object).
struct ClientStreamStats {
  std::string client_id;
  std::string kind;
  std::optional<double> timestamp_ms;
  std::optional<std::string> udid;
  std::optional<std::uint64_t> connection_id;
  std::optional<std::string> status;
  std::optional<std::string> detail;
  std::optional<std::string> error;
  std::optional<std::string> ice_connection_state;
  std::optional<std::string> peer_connection_state;
  std::optional<std::string> ice_gathering_state;
  std::optional<std::string> signaling_state;
  std::optional<std::string> local_candidate_summary;
  std::optional<std::string> remote_candidate_summary;
  std::optional<std::string> selected_candidate_pair;
  std::optional<std::string> url;
  std::optional<std::string> user_agent;
  std::optional<std::string> client_bundle;
  std::optional<std::string> visibility_state;
  std::optional<bool> focused;
  std::optional<std::string> codec;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> received_packets;
  std::optional<std::uint64_t> decoded_frames;
  std::optional<std::uint64_t> rendered_frames;
  std::optional<std::uint64_t> decoder_dropped_frames;
  std::optional<std::uint64_t> dropped_frames;
  std::optional<std::uint64_t> packets_lost;
  std::optional<std::uint64_t> presentation_dropped_frames;
  std::optional<std::uint64_t> ice_restarts;
  std::optional<std::string> ice_restart_reason;
  std::optional<std::uint64_t> reconnects;
  std::optional<std::string> reconnect_reason;
  std::optional<std::uint64_t> frame_sequence;
  std::optional<std::uint64_t> decode_queue_size;
  std::optional<bool> waiting_for_key_frame;
  std::optional<double> packet_fps;
  std::optional<double> decoded_fps;
  std::optional<double> dropped_fps;
  std::optional<double> page_fps;
  std::optional<double> app_fps;
  std::optional<double> latest_render_ms;
  std::optional<double> max_render_ms;
  std::optional<double> average_render_ms;
  std::optional<double> latest_frame_gap_ms;
  std::optional<double> visual_bad_pixel_ratio;
  std::optional<double> visual_max_pixel_diff;
  std::optional<double> visual_max_tile_diff;
  std::optional<double> visual_mean_diff;
  std::optional<std::uint64_t> visual_sample_count;

  bool operator==(const ClientStreamStats&) const = default;
};

//! Reads an object (unknown keys skipped, a repeated key refused, `clientId` and `kind`
//! required strings, the rest optional) or an array of exactly 51 values in field order.
const json::Struct<ClientStreamStats>& json_schema(json::Tag<ClientStreamStats>);

//! All 51 keys in field order; an absent value is written as null.
nlohmann::ordered_json client_stream_stats_value(const ClientStreamStats& report);

}  // namespace kelmora::metrics::counters

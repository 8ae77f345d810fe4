#pragma once
// A scripted WebRTC viewer for tests and benchmarks: a webrtcbin peer that offers to receive
// one H.264 video track (plus the data channels "kelmora-control" and "kelmora-telemetry"),
// posts the offer to the service over HTTP, applies the answer, depayloads the track with
// rtph264depay, decodes it with libavcodec and reports what it saw. Everything stays on the
// machine: ICE uses only the addresses it is given (loopback), never a public server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelmora::testing::webrtc_peer {

//! What video the offer proposes.
enum class VideoOffer {
  h264,           //!< H.264 (packetization mode 1, profile 42e01f) on payload type 96
  h264_other_pt,  //!< the same H.264 format alone on payload type 102
  no_h264,        //!< VP8 only
};

inline constexpr std::string_view kNowMsToken = "@now-ms@";

struct PeerOptions {
  //! Service base URL, e.g. "http://127.0.0.1:8080"; only http on a loopback host is accepted.
  std::string base_url;
  std::string udid;
  //! Extra request headers (for instance an authorization token).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> client_id;
  //! Sent as `streamConfig` when present.
  std::optional<nlohmann::json> stream_config;

  VideoOffer video = VideoOffer::h264;
  //! Posted instead of the webrtcbin offer's text when present (a hand-made offer).
  std::optional<std::string> offer_sdp;
  //! The offer carries the peer's 127.0.0.1 host candidates; without, it carries no candidate
  //! and the connection comes up through peer-reflexive candidates (as with headless browsers).
  bool loopback_candidates = true;
  //! "turn://user:pass@127.0.0.1:3478" style servers for the peer itself.
  std::vector<std::string> turn_servers;
  //! Only relayed candidates on the peer's side.
  bool relay_only = false;
  //! Waits for the peer's own gathering before posting (candidates inline).
  bool wait_for_gathering = true;

  //! The receiving jitter buffer's latency (the WebRTC element's default, 200 ms, when absent).
  std::optional<std::chrono::milliseconds> jitter_latency;

  //! How long to receive after the answer was applied.
  std::chrono::milliseconds receive_for{3000};
  //! Stop early once this many frames decoded (0: receive for the whole time).
  int stop_after_frames = 0;
  //! Stop early once the service has closed the connection (see `PeerReport::closed_ms`).
  bool stop_when_closed = false;
  //! Stop early once this is set (from a signal handler: lock-free).
  const std::atomic<bool>* stop_requested = nullptr;
  //! Data-channel messages (label, text) sent once both channels are open, in order. Each
  //! `kNowMsToken` in a text becomes the wall clock when it is sent (ms since the Unix epoch),
  //! as a browser stamps its reports.
  std::vector<std::pair<std::string, std::string>> messages;
  //! Picture-loss indications sent at these times after the first decoded frame.
  std::vector<std::chrono::milliseconds> pli_after;
  //! Ask for a key frame whenever packets were lost, and once when the stream's start is lost
  //! (its first access unit is not a key frame, or none came within 500 ms of the connection),
  //! as browsers do (these requests are not counted in `plis_sent`).
  bool request_keyframe_on_loss = false;
  //! The RTP packets of the first key frame, and of every key frame that starts to arrive
  //! within this long of it, are dropped, as at a receiver that is not ready yet; other frames
  //! pass. (Counted from the first key frame, not the connection: on a loaded machine the
  //! stream's start may come later than any fixed time after the connection.)
  std::chrono::milliseconds drop_key_frames_for{0};
  //! Of those key frames only the first packet passes: they arrive incomplete.
  bool keep_key_frame_start = false;
  //! When set, the last decoded picture is written there: width and height (little-endian
  //! u32 each), then its Y, U and V planes (4:2:0, rows without padding).
  std::string last_frame_path;
};

struct PeerReport {
  int http_status = 0;
  std::string http_body;  //!< the raw answer body
  std::string answer_sdp;
  std::string error;  //!< empty when every step the options asked for succeeded
  bool connected = false;
  bool data_channels_open = false;
  int frames_decoded = 0;
  int key_frames = 0;
  int width = 0;
  int height = 0;
  int decode_errors = 0;
  std::uint64_t bytes_received = 0;  //!< depayloaded H.264 bytes
  int plis_sent = 0;
  int key_frames_dropped = 0;  //!< key frames whose packets were dropped on purpose
  int messages_sent = 0;
  //! From posting the offer to the first decoded frame; -1 when none decoded.
  double first_frame_ms = -1;
  //! Wall clock (ms since the Unix epoch) of the last decoded frame; 0 when none decoded.
  std::int64_t last_frame_at_ms = 0;
  //! From posting the offer to the answer, to "connected" (ICE and DTLS done) and to the first
  //! whole access unit out of the depayloader; -1 when it did not happen.
  double answer_ms = -1;
  double connected_ms = -1;
  double first_access_unit_ms = -1;
  //! From posting the offer to the service closing the connection (its DTLS close notice, or a
  //! data channel closed under the peer); -1 when it did not.
  double closed_ms = -1;
};

//! Runs one viewer to the end; never throws.
PeerReport run_peer(const PeerOptions& options);

//! The webrtcbin offer for the options (gathering done), without contacting the service.
std::string make_offer(const PeerOptions& options);

nlohmann::json report_json(const PeerReport& report);

}  // namespace kelmora::testing::webrtc_peer

#pragma once
// One WebRTC peer connection: its own pipeline (RTP source into the WebRTC element) with its
// own ICE agent, sending one H.264 video track and accepting the browser's data channels.
// Negotiation calls block their caller (a blocking-pool worker), never a GLib thread; the
// callbacks run on the stack's threads and must not block. Closing is asynchronous and never
// runs on a streaming thread; its completion says when the pipeline is gone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"
#include "transport/webrtc/rtp_payloads.hpp"

namespace kelmora::transport::webrtc {

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view peer_state_name(PeerState state);

//! The steps of building a sender whose failures an offer reports apart.
enum class PeerStep {
  codec,         //!< the H.264 format the sender is restricted to
  interceptors,  //!< the RTP session elements (retransmission, feedback)
  connection,    //!< the pipeline and its WebRTC element
  track,         //!< the video sender: its pad, transceiver and the running pipeline
};
struct PeerStepError {
  PeerStep step;
  std::string text;
  const std::string& message() const { return text; }
};

class WebRtcStack;

struct PeerConnectionConfig {
  //! The loop its pipeline is torn down on; none: the process-wide one (`webrtc_stack()`).
  std::shared_ptr<WebRtcStack> stack;
  //! "stun://host:port", at most one.
  std::optional<std::string> stun_server;
  //! "turn(s)://user:pass@host:port?transport=…" each.
  std::vector<std::string> turn_servers;
  bool relay_only = false;
  //! The only addresses the ICE agent gathers on; empty: every interface.
  std::vector<std::string> local_addresses;
  //! No TCP candidates (UDP always reaches a peer on this machine).
  bool udp_only = false;
  //! Adds 127.0.0.1 to the ICE agent's local addresses (test setting).
  bool loopback_candidates = false;
  //! An RTCP silence this long while connected reads as "disconnected".
  std::chrono::milliseconds rtcp_silence{2500};
  //! A connection that has not reached "connected" this long after its creation reads as "failed".
  std::chrono::milliseconds connect_limit{30000};
  //! Fails this step as if the stack had refused it (test seam).
  std::optional<PeerStep> fail_step;
};

//! The offer's H.264 payload type, which the sender's payloader takes, and the sender's media
//! stream and track ids; the answer's fmtp line is written apart, after the answer is created.
struct SendCodec {
  int payload_type = 0;
  std::string stream_id;
  std::string track_id;
};

//! Called for every text or binary message of an accepted data channel; dropping it (when the
//! channel closes or the connection ends) ends the channel's handling.
using DataChannelMessageHandler = std::function<void(std::string_view label, std::span<const std::uint8_t> bytes)>;
//! Called once per channel the browser opens; gives the channel's message handler, or none
//! to leave the channel unread.
using DataChannelAcceptor = std::function<std::optional<DataChannelMessageHandler>(std::string_view label)>;

//! Ready once a closed connection's pipeline has been torn down.
using PeerClosing = std::shared_future<void>;

//! What a media stream needs of its peer connection.
class StreamPeer {
 public:
  virtual ~StreamPeer() = default;
  virtual PeerState state() const = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> silent_since() const = 0;
  virtual error::Result<void> write_rtp(std::span<const std::uint8_t> packet) = 0;
  //! Several packets of one frame in order; stops at the first failed write.
  virtual error::Result<void> write_rtp_packets(const RtpPackets& packets) {
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (auto written = write_rtp(packets.joined(i)); !written.ok()) return written;
    return {};
  }
  virtual void transport_ready() = 0;
  virtual std::uint32_t ssrc() const = 0;
  virtual PeerClosing close() = 0;
};

class PeerConnection final : public StreamPeer {
 public:
  struct Impl;

  //! Builds the pipeline and its ICE agent. Errors carry the step and the stack's text.
  static error::Result<std::shared_ptr<PeerConnection>, PeerStepError> create(const PeerConnectionConfig& config);
  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  //! Logs local candidates, the end of gathering and the ICE, gathering and connection state
  //! changes at info, under `label`.
  void register_diagnostics(std::string label);
  //! Installs the data-channel acceptor; call before the offer is applied.
  void on_data_channel(DataChannelAcceptor acceptor);
  //! Called at most once per received RTCP compound packet that holds a PLI or FIR.
  void on_keyframe_request(std::function<void()> callback);

  //! Parses the offer; the error is the parser's text.
  error::Result<void> parse_offer(std::string_view sdp);
  //! Adds the send-only video sender for `codec` (a payload type of the parsed offer) and
  //! starts the pipeline.
  error::Result<void, PeerStepError> add_video_track(const SendCodec& codec);
  //! Sets the parsed offer as the remote description.
  error::Result<void> set_remote_offer();
  //! Creates the answer and passes its text through `rewrite` (the exact fmtp and rtcp-fb
  //! lines) before it becomes the local description; its video carries the track's ids.
  error::Result<void> create_answer(const std::function<std::string(std::string)>& rewrite);
  //! Sets the created answer as the local description; gathering starts.
  error::Result<void> set_local_answer();
  //! Waits up to `limit` for gathering to complete (less once `stop` is requested); true when it
  //! did.
  bool wait_gathering_complete(std::chrono::milliseconds limit, std::stop_token stop = {});
  //! The current local description's SDP text.
  std::optional<std::string> local_description() const;

  //! The connection state, with an RTCP silence while connected read as Disconnected.
  PeerState state() const override;
  //! While `state()` reads an RTCP silence as Disconnected: the time of the last report.
  std::optional<std::chrono::steady_clock::time_point> silent_since() const override;
  //! Writes one whole RTP packet (its SSRC and payload type are the negotiated ones). Fails
  //! once the connection is closed.
  error::Result<void> write_rtp(std::span<const std::uint8_t> packet) override;
  //! One buffer list: the sending thread wakes once for the packets, not once per packet. Each
  //! packet is its own header beside a reference to the frame's shared payload block.
  error::Result<void> write_rtp_packets(const RtpPackets& packets) override;
  //! Called once after the transport first reaches Connected.
  void transport_ready() override;

  std::uint32_t ssrc() const override;

  //! Stops the pipeline on the stack's own thread; the callbacks are not called again.
  //! Idempotent; returns at once with the completion of the teardown.
  PeerClosing close() override;

 private:
  explicit PeerConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

//! Pipelines not yet torn down (tests and diagnostics).
std::size_t live_peer_connections();

}  // namespace kelmora::transport::webrtc

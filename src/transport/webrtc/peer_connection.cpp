/*
 * Runs one send-only video peer as a GStreamer pipeline in which an appsrc feeds RTP packets to
 * webrtcbin. The calls build on each other: create, parse_offer, add_video_track,
 * set_remote_offer, create_answer, set_local_answer, then wait_gathering_complete and the RTP
 * writes. Signal handlers on GStreamer's threads exchange state with these methods through one
 * Shared object, which does not depend on the lifetime of Impl. Teardown happens once, through
 * close or destruction, and hands the pipeline to another thread to be stopped.
 */
#include "transport/webrtc/peer_connection.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include <gst/app/gstappsrc.h>

#include "logging/logging.hpp"
#include "logging/webrtc_targets.hpp"
#include "transport/webrtc/gst_support.hpp"
#include "transport/webrtc/internal/answer_sdp.hpp"
#include "transport/webrtc/internal/peer_signals.hpp"
#include "transport/webrtc/internal/pipeline_stop.hpp"
#include "transport/webrtc/internal/rtp_buffers.hpp"
#include "transport/webrtc/webrtc_stack.hpp"

namespace kelmora::transport::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using gst::CapsPtr;
using gst::connect_signal;
using gst::DescriptionPtr;
using gst::GObjectPtr;
using gst::GstPtr;
using gst::GText;
using gst::PromiseWait;
using gst::SdpPtr;
using internal::DiagnosticLabel;
using internal::video_media;
using internal::with_track_ids;
using internal::kDiagnostics;
using internal::on_connection_state;
using internal::on_data_channel_opened;
using internal::on_element_added;
using internal::on_gathering_state;
using internal::on_local_candidate;
using internal::on_receiving_rtcp;
using internal::on_state_notify;
using internal::Shared;
using internal::SharedPtr;
// Pipelines built and not yet released. A closed peer still counts until its teardown job has
// finished.
std::atomic<std::size_t> g_live{0};

// The engine is shared by all callers, hence the mutex. A draw of 0 is thrown away and repeated,
// so the result is never 0.
std::uint32_t random_ssrc() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uint32_t value;
  do value = engine();
  while (value == 0);
  return value;
}

}  // namespace

std::string_view peer_state_name(PeerState state) {
  switch (state) {
    case PeerState::New: return "new";
    case PeerState::Connecting: return "connecting";
    case PeerState::Connected: return "connected";
    case PeerState::Disconnected: return "disconnected";
    case PeerState::Failed: return "failed";
    case PeerState::Closed: return "closed";
  }
  // Reached only by a value that is none of the enumerators above.
  return "unknown";
}

// Everything the connection owns. Its destructor tears down too, so dropping the last
// PeerConnection reference without calling close still stops the pipeline.
struct PeerConnection::Impl {
  std::shared_ptr<WebRtcStack> stack;
  GstPtr<GstElement> pipeline;
  GstElement* source = nullptr;  // owned by the pipeline
  GstElement* webrtc = nullptr;  // owned by the pipeline
  // Handlers are given this object and not Impl, since a signal can arrive on another thread while
  // Impl is going away.
  SharedPtr shared = std::make_shared<Shared>();
  SdpPtr offer;
  DescriptionPtr answer;
  // Drawn once per connection: add_video_track puts it into the sender's caps and ssrc() reports
  // the same value.
  std::uint32_t ssrc = random_ssrc();
  std::chrono::milliseconds rtcp_silence{2500};
  Clock::time_point created = Clock::now();
  std::chrono::milliseconds connect_limit{30000};
  // Kept after create because the codec and track steps fail later, in add_video_track.
  std::optional<PeerStep> fail_step;
  //! The video sender's media stream and track ids, for the answer.
  std::string stream_id, track_id;
  std::atomic<bool> closed{false};
  // Shared with the teardown job, which may finish after Impl is destroyed. It must be declared
  // before `closing`, whose initialiser takes the future from it; a promise gives its future only
  // once, so close() hands out copies of the shared one.
  std::shared_ptr<std::promise<void>> torn_down = std::make_shared<std::promise<void>>();
  PeerClosing closing = torn_down->get_future().share();

  ~Impl() { teardown(); }

  //! The last sign of life while connected: the newer of the last RTCP report and the moment
  //! the connection was made; none before it was made.
  std::optional<Clock::time_point> heard() const {
    // Both times are stored as raw clock ticks so that they can be atomics; 0 stands for not
    // connected yet.
    auto since = shared->connected_since.load();
    if (since == 0) return std::nullopt;
    auto last = Clock::time_point(Clock::duration(shared->last_rtcp.load()));
    // Right after connecting there may be no report, so the connection time wins. Connected at 10
    // s with no report gives 10 s; a report at 12 s then gives 12 s.
    return std::max(last, Clock::time_point(Clock::duration(since)));
  }

  void teardown() {
    // The exchange lets exactly one caller through, which also keeps the promise from being set
    // twice. Other callers return at once, possibly before the pipeline has stopped.
    if (closed.exchange(true)) return;
    // Set before the lock is taken, so a waiter woken by the notify below finds it true, and a
    // callback offered after the swap is refused.
    shared->closed = true;
    // The channels and callbacks are moved into these locals under the lock, then dropped and
    // destroyed outside it, so code they run can take the same mutex.
    std::vector<std::shared_ptr<Shared::Channel>> channels;
    DataChannelAcceptor acceptor;
    std::function<void()> keyframe;
    {
      std::lock_guard lock(shared->mutex);
      for (auto& weak : shared->channels)
        if (auto channel = weak.lock()) channels.push_back(channel);
      shared->channels.clear();
      acceptor.swap(shared->acceptor);
      keyframe.swap(shared->keyframe_request);
      shared->cv.notify_all();
    }
    for (auto& channel : channels) channel->drop();
    // No pipeline means that create refused before handing it over. Nothing was counted in g_live,
    // and the completion is set here so that nobody waits for a job that never runs.
    if (!pipeline) {
      torn_down->set_value();
      return;
    }
    // The pipeline stops on a thread of its own, never on the streaming thread that may be
    // calling nor on the stack's loop; the completion is set once it has.
    GstElement* owned = pipeline.release();
    // The job captures only the raw pipeline pointer and the shared promise, nothing of Impl, and
    // takes ownership again inside.
    stack->tear_down([owned, done = torn_down] {
      GstPtr<GstElement> pipeline(owned);
      internal::stop_pipeline(pipeline.get());
      pipeline.reset();
      // The count drops and the completion is set only after the reference is released, so whoever
      // waits on the completion finds this pipeline no longer counted.
      --g_live;
      done->set_value();
    });
  }
};

namespace {

// An upper bound on the wait in add_video_track; running past it is logged and does not fail the
// step.
constexpr std::chrono::milliseconds kSenderCapsWait{5000};

// Waits until `pad` has received caps, at most `limit`.
bool wait_for_current_caps(GstPad* pad, std::chrono::milliseconds limit) {
  struct Arrival {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
  };
  // The probe gets its own heap-held reference, freed by the destroy callback, because it may
  // still be running on the streaming thread when this function returns.
  auto arrival = std::make_shared<Arrival>();
  auto* held = new std::shared_ptr<Arrival>(arrival);
  const gulong probe = gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        // Events other than caps are ignored, and each one is passed on: the probe only watches.
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        auto& arrival = **static_cast<std::shared_ptr<Arrival>*>(data);
        std::lock_guard lock(arrival.mutex);
        arrival.arrived = true;
        arrival.changed.notify_all();
        return GST_PAD_PROBE_OK;
      },
      held, [](gpointer data) { delete static_cast<std::shared_ptr<Arrival>*>(data); });
  // Checked after the probe is in place. The other way round, caps arriving between check and
  // probe would be missed and the wait would run to its limit.
  bool arrived = gst_pad_has_current_caps(pad);
  if (!arrived) {
    std::unique_lock lock(arrival->mutex);
    arrived = arrival->changed.wait_for(lock, limit, [&] { return arrival->arrived; });
  }
  // An id of 0 means that no probe is installed, so there is nothing to remove.
  if (probe != 0) gst_pad_remove_probe(pad, probe);
  // The last look covers caps that became current without the probe having reported them.
  return arrived || gst_pad_has_current_caps(pad);
}


}  // namespace

// One label object is shared by the four handlers connected here. Call it before negotiation, or
// the first candidates and state changes go by unseen.
void PeerConnection::register_diagnostics(std::string label) {
  auto held = std::make_shared<DiagnosticLabel>(DiagnosticLabel{std::move(label)});
  connect_signal(impl_->webrtc, "on-ice-candidate", G_CALLBACK(on_local_candidate), held);
  for (const char* signal : {"notify::ice-gathering-state", "notify::ice-connection-state", "notify::connection-state"})
    connect_signal(impl_->webrtc, signal, G_CALLBACK(on_state_notify), held);
}

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() = default;

// Builds the pipeline and configures the ICE agent, but starts nothing: the pipeline begins to
// play in add_video_track. Each refusal names the step it failed in, so the caller can word its
// error.
error::Result<std::shared_ptr<PeerConnection>, PeerStepError> PeerConnection::create(const PeerConnectionConfig& config) {
  auto impl = std::make_unique<Impl>();
  impl->stack = config.stack ? config.stack : webrtc_stack();
  // Comes before the first GStreamer call below, which needs an initialised library.
  impl->stack->wait_initialised();
  impl->rtcp_silence = config.rtcp_silence;
  impl->connect_limit = config.connect_limit;
  impl->fail_step = config.fail_step;
  // Works at any stage: before the pipeline is handed to `impl` the local pointers free the
  // elements, afterwards teardown stops the whole pipeline.
  auto refuse = [&](PeerStep step, std::string message) {
    impl->teardown();
    return PeerStepError{step, std::move(message)};
  };
  // The RTP session's own elements: retransmission for NACKs and the RTP bin around them.
  for (const char* name : {"rtpbin", "rtprtxsend"}) {
    if (GstPtr<GstElementFactory> factory(gst_element_factory_find(name)); !factory)
      return refuse(PeerStep::interceptors, std::string("the RTP element ") + name + " is not installed");
  }
  if (config.fail_step == PeerStep::interceptors) return refuse(PeerStep::interceptors, "refused by the test seam");
  GstPtr<GstElement> pipeline(gst_pipeline_new(nullptr));
  GstPtr<GstElement> source(gst_element_factory_make("appsrc", nullptr));
  GstPtr<GstElement> webrtc(gst_element_factory_make("webrtcbin", nullptr));
  if (!pipeline || !source || !webrtc)
    return refuse(PeerStep::connection, "the WebRTC elements (appsrc, webrtcbin) are not installed");
  if (config.fail_step == PeerStep::connection) return refuse(PeerStep::connection, "refused by the test seam");
  // The raw pointers are taken before release() empties the owners; the bin keeps both elements
  // alive from then on.
  impl->source = source.get();
  impl->webrtc = webrtc.get();
  // The pipeline takes the elements' references.
  gst_bin_add_many(GST_BIN(pipeline.get()), source.release(), webrtc.release(), nullptr);
  impl->pipeline = std::move(pipeline);
  // From the line above on, teardown takes its pipeline branch, which lowers g_live, so the count
  // has to be raised before any further refusal.
  impl->stack->hold();
  ++g_live;
  // Connected this early because webrtcbin adds inner elements as it negotiates, and this signal
  // also reports elements nested inside child bins.
  g_signal_connect(impl->pipeline.get(), "deep-element-added", G_CALLBACK(on_element_added), nullptr);

  // With "block" off, a full queue does not hold up the thread that writes frames. The queue limit
  // is 16 << 20 = 16777216 bytes; it is spelled as guint64 because a variadic call does not widen
  // an int to the property's 64 bits.
  g_object_set(impl->source, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "max-bytes",
               guint64{16 << 20}, "block", FALSE, nullptr);
  g_object_set(impl->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (config.stun_server) g_object_set(impl->webrtc, "stun-server", config.stun_server->c_str(), nullptr);
  // A refused TURN server is logged and skipped, and the connection goes on with the others. The
  // message leaves out the URL, which can carry the user name and password.
  for (const auto& turn : config.turn_servers) {
    gboolean added = FALSE;
    g_signal_emit_by_name(impl->webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) logging::info(logging::webrtc_targets::webrtc, "WebRTC TURN server refused by the ICE agent");
  }
  if (config.relay_only)
    g_object_set(impl->webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);

  // The ICE agent: no UPnP (slow, and multicast off the machine), keep-alive checks on.
  GstWebRTCICE* ice_ref = nullptr;
  // The getter returns a new reference, which the smart pointer gives back. The property checks
  // that follow let the setup go on with an agent that lacks one of them.
  g_object_get(impl->webrtc, "ice-agent", &ice_ref, nullptr);
  if (GstPtr<GstWebRTCICE> ice(ice_ref); ice) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
      GObject* agent_ref = nullptr;
      g_object_get(ice.get(), "agent", &agent_ref, nullptr);
      if (GObjectPtr<GObject> agent(agent_ref); agent) {
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "upnp"))
          g_object_set(agent.get(), "upnp", FALSE, nullptr);
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "keepalive-conncheck"))
          g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
      }
    }
    if (config.udp_only && g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "ice-tcp"))
      g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    // Once the agent has addresses of its own, it gathers on those alone.
    auto addresses = config.local_addresses;
    // Explicit local addresses win: the loopback address is added only when the list is empty.
    if (config.loopback_candidates && addresses.empty()) addresses.push_back("127.0.0.1");
    for (const auto& address : addresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
      // Unlike a TURN server, a refused address fails the creation, because without it the agent
      // could gather on interfaces the caller meant to leave out.
      if (!added) return refuse(PeerStep::connection, "the ICE agent refused the local address " + address);
    }
  }

  // Connected before any negotiation, so no gathering or connection change is missed by
  // wait_gathering_complete and heard().
  connect_signal(impl->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), impl->shared);
  connect_signal(impl->webrtc, "notify::connection-state", G_CALLBACK(on_connection_state), impl->shared);
  connect_signal(impl->webrtc, "on-data-channel", G_CALLBACK(on_data_channel_opened), impl->shared);
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

// The check and the store share the mutex under which teardown swaps the acceptor out, so none is
// left behind in a closed connection; one offered after closing is dropped.
void PeerConnection::on_data_channel(DataChannelAcceptor acceptor) {
  std::lock_guard lock(impl_->shared->mutex);
  if (!impl_->shared->closed) impl_->shared->acceptor = std::move(acceptor);
}

// Follows the same rule as on_data_channel: a later callback replaces the earlier one, and after
// closing it is not kept.
void PeerConnection::on_keyframe_request(std::function<void()> callback) {
  std::lock_guard lock(impl_->shared->mutex);
  if (!impl_->shared->closed) impl_->shared->keyframe_request = std::move(callback);
}

// The message is owned from the start, so each early return frees it. The stored offer changes
// only on success.
error::Result<void> PeerConnection::parse_offer(std::string_view sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  SdpPtr owned(message);
  std::string text(sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                   message) != GST_SDP_OK)
    return error::Error("the SDP text does not parse");
  if (gst_sdp_message_medias_len(message) == 0) return error::Error("the offer has no media section");
  impl_->offer = std::move(owned);
  return {};
}

// Needs a parsed offer and comes before set_remote_offer, so that webrtcbin already has a sender
// to match with the offer's video section.
error::Result<void, PeerStepError> PeerConnection::add_video_track(const SendCodec& codec) {
  auto& impl = *impl_;
  // Only reports the step. Unlike the refusal in create it tears nothing down, so the caller has
  // to close the connection.
  auto fail = [&](PeerStep step, std::string message) { return PeerStepError{step, std::move(message)}; };
  if (!impl.offer) return fail(PeerStep::track, "no offer");
  if (impl.closed) return fail(PeerStep::track, "the peer connection is closed");
  // The sender's one format: the offer's own description of the payload type.
  GstSDPMedia* media = video_media(impl.offer.get());
  if (!media) return fail(PeerStep::codec, "the offer has no video section");
  CapsPtr caps(gst_sdp_media_get_caps_from_media(media, codec.payload_type));
  if (!caps || gst_caps_is_empty(caps.get()) || impl.fail_step == PeerStep::codec)
    return fail(PeerStep::codec, "the offer does not describe payload type " + std::to_string(codec.payload_type));
  // Caps may be shared and must not be edited in place; this gives a writable version, and
  // release() passes our reference in.
  caps.reset(gst_caps_make_writable(caps.release()));
  GstStructure* structure = gst_caps_get_structure(caps.get(), 0);
  // Caps derived from an SDP media section come with a placeholder name, while RTP elements accept
  // only this one.
  gst_structure_set_name(structure, "application/x-rtp");
  gst_structure_set(structure, "media", G_TYPE_STRING, "video", "payload", G_TYPE_INT, codec.payload_type, nullptr);
  // The answer's sender: that format plus our SSRC.
  CapsPtr source_caps(gst_caps_copy(caps.get()));
  // The SSRC goes into the copy for the source alone. `caps` stays a plain format description,
  // used below as the transceiver's codec preference.
  gst_structure_set(gst_caps_get_structure(source_caps.get(), 0), "ssrc", G_TYPE_UINT, impl.ssrc, nullptr);
  g_object_set(impl.source, "caps", source_caps.get(), nullptr);

  GstPtr<GstPad> sink(gst_element_request_pad_simple(impl.webrtc, "sink_%u"));
  GstPtr<GstPad> src(gst_element_get_static_pad(impl.source, "src"));
  if (!sink || !src || impl.fail_step == PeerStep::track || gst_pad_link(src.get(), sink.get()) != GST_PAD_LINK_OK)
    return fail(PeerStep::track, "the video sender could not be linked");
  if (!codec.stream_id.empty() && g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid"))
    g_object_set(sink.get(), "msid", codec.stream_id.c_str(), nullptr);
  // Kept for create_answer, which writes both ids into the answer text.
  impl.stream_id = codec.stream_id;
  impl.track_id = codec.track_id;
  GstWebRTCRTPTransceiver* transceiver_ref = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver_ref, nullptr);
  GstPtr<GstWebRTCRTPTransceiver> transceiver(transceiver_ref);
  if (!transceiver) return fail(PeerStep::track, "the video sender has no transceiver");
  // The viewer only receives, hence send-only. "do-nack" lets lost packets be sent again when the
  // viewer reports them.
  g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               caps.get(), "do-nack", TRUE, nullptr);

  if (impl.fail_step == PeerStep::track ||
      gst_element_set_state(impl.pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(PeerStep::track, "the WebRTC pipeline did not start");
  // The answer names our SSRC only once the sender's caps have reached the sink, which the
  // source's own thread pushes as the pipeline starts: a loaded machine could otherwise answer
  // before them.
  if (!wait_for_current_caps(sink.get(), kSenderCapsWait))
    logging::debug(kDiagnostics, "WebRTC sender caps did not arrive within {} ms", kSenderCapsWait.count());
  // Reached after a caps timeout as well, so success does not prove that the caps have arrived.
  return {};
}

error::Result<void> PeerConnection::set_remote_offer() {
  auto& impl = *impl_;
  if (!impl.offer) return error::Error("no offer");
  if (impl.closed) return error::Error("the peer connection is closed");
  GstSDPMessage* copy = nullptr;
  // The session description takes ownership of the message it is given, so it gets a copy and the
  // parsed offer stays with Impl.
  gst_sdp_message_copy(impl.offer.get(), &copy);
  DescriptionPtr description(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, copy));
  PromiseWait promise;
  g_signal_emit_by_name(impl.webrtc, "set-remote-description", description.get(), promise.get());
  // webrtcbin answers through the promise from its own thread; waiting here makes the step
  // synchronous, so the next one starts from a settled state.
  auto reply = promise.wait("set-remote-description");
  if (!reply.ok()) return reply.error();
  return {};
}

// Call after set_remote_offer. The answer is only stored here; set_local_answer puts it into
// force.
error::Result<void> PeerConnection::create_answer(const std::function<std::string(std::string)>& rewrite) {
  auto& impl = *impl_;
  PromiseWait promise;
  g_signal_emit_by_name(impl.webrtc, "create-answer", nullptr, promise.get());
  auto reply = promise.wait("create-answer");
  if (!reply.ok()) return reply.error();
  GstWebRTCSessionDescription* created = nullptr;
  // A reply can arrive without an answer in it, so a missing structure, a missing field and a null
  // value are all turned into one error.
  if (!*reply || !gst_structure_get(*reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &created, nullptr) || !created)
    return error::Error("no answer was created");
  DescriptionPtr owned(created);
  if (!video_media(created->sdp)) return error::Error("the answer has no video section");
  GText text(gst_sdp_message_as_text(created->sdp));
  // The track ids go in first, so the caller's rewrite sees the text with them. Its result is
  // parsed again below, so a rewrite that breaks the SDP fails here.
  std::string rewritten = rewrite(with_track_ids(text ? std::string(text.get()) : std::string(), impl.stream_id, impl.track_id));
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  SdpPtr parsed(message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(rewritten.data()), static_cast<guint>(rewritten.size()),
                                   message) != GST_SDP_OK)
    return error::Error("the rewritten answer does not parse");
  impl.answer.reset(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, parsed.release()));
  return {};
}

error::Result<void> PeerConnection::set_local_answer() {
  auto& impl = *impl_;
  if (!impl.answer) return error::Error("no answer");
  PromiseWait promise;
  // Applying the local description also starts candidate gathering, so wait_gathering_complete
  // belongs after this call.
  g_signal_emit_by_name(impl.webrtc, "set-local-description", impl.answer.get(), promise.get());
  auto reply = promise.wait("set-local-description");
  if (!reply.ok()) return reply.error();
  // The RTP session exists now: its RTCP carries the browser's key-frame requests and reports.
  GstPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(impl.webrtc), "rtpbin"));
  // A missing bin or session is no error: the answer stands and only the RTCP handler stays
  // unconnected.
  if (rtpbin) {
    GObject* session_ref = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session_ref);
    if (GObjectPtr<GObject> session(session_ref); session)
      connect_signal(session.get(), "on-receiving-rtcp", G_CALLBACK(on_receiving_rtcp), impl.shared);
  }
  return {};
}

bool PeerConnection::wait_gathering_complete(std::chrono::milliseconds limit, std::stop_token stop) {
  auto& shared = *impl_->shared;
  // Declared before the lock for two reasons. If stop was already requested, the callback runs
  // right here and takes the mutex itself; on return the lock is released first, so a callback
  // still waiting for it can finish before its destructor waits for it.
  std::stop_callback wake(stop, [&shared] {
    std::lock_guard lock(shared.mutex);
    shared.cv.notify_all();
  });
  std::unique_lock lock(shared.mutex);
  shared.cv.wait_for(lock, limit,
                     [&] { return shared.gathering_complete || shared.closed || stop.stop_requested(); });
  // True only for complete gathering. A timeout, a close and a stop all give false, and the caller
  // has to tell them apart.
  return shared.gathering_complete;
}

// The text holds the candidates gathered so far, so read it again after a further wait. None is
// returned once closed or before a local description is set.
std::optional<std::string> PeerConnection::local_description() const {
  if (impl_->closed) return std::nullopt;
  GstWebRTCSessionDescription* description = nullptr;
  g_object_get(impl_->webrtc, "local-description", &description, nullptr);
  if (!description) return std::nullopt;
  DescriptionPtr owned(description);
  GText text(gst_sdp_message_as_text(description->sdp));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

// Starts from webrtcbin's own state and corrects it twice: for a peer that never connects and for
// one that has gone quiet.
PeerState PeerConnection::state() const {
  auto& impl = *impl_;
  if (impl.closed) return PeerState::Closed;
  GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(impl.webrtc, "connection-state", &raw, nullptr);
  PeerState state = PeerState::New;
  switch (raw) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: state = PeerState::New; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: state = PeerState::Connecting; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: state = PeerState::Connected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: state = PeerState::Disconnected; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: state = PeerState::Failed; break;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: state = PeerState::Closed; break;
  }
  // `heard` limits the time-out below to peers that were never connected. With the default 30000
  // ms, a peer still connecting 31 s after creation is reported as failed.
  auto heard = impl.heard();
  // A viewer that never completes ICE and DTLS (it left before connecting) is given up.
  if ((state == PeerState::New || state == PeerState::Connecting) && !heard && Clock::now() - impl.created > impl.connect_limit)
    return PeerState::Failed;
  if (state != PeerState::Connected) return state;
  // The ICE agent keeps a vanished peer "connected" for long: a peer that sends no RTCP
  // report for a while counts as disconnected.
  return silent_since() ? PeerState::Disconnected : PeerState::Connected;
}

// Returns the time of the last sign of life, not the moment the limit was passed. With the default
// 2500 ms and a last report at 10.0 s, 12.5 s still gives none and 12.6 s gives 10.0 s.
std::optional<Clock::time_point> PeerConnection::silent_since() const {
  auto heard = impl_->heard();
  if (!heard || Clock::now() - *heard <= impl_->rtcp_silence) return std::nullopt;
  return heard;
}

error::Result<void> PeerConnection::write_rtp(std::span<const std::uint8_t> packet) {
  auto& impl = *impl_;
  if (impl.closed) return error::Error("the peer connection is closed");
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
  gst_buffer_fill(buffer, 0, packet.data(), packet.size());
  // The push takes over the buffer whatever it returns, so the error path must not release it.
  // Success means queued, not sent.
  auto flow = gst_app_src_push_buffer(GST_APP_SRC(impl.source), buffer);
  if (flow != GST_FLOW_OK) return error::Error(std::string("RTP write failed: ") + gst_flow_get_name(flow));
  return {};
}

error::Result<void> PeerConnection::write_rtp_packets(const RtpPackets& packets) {
  auto& impl = *impl_;
  if (impl.closed) return error::Error("the peer connection is closed");
  // An empty batch counts as written and pushes nothing.
  if (packets.size() == 0) return {};
  // Stamped with the running time here, as the source stamps a single buffer.
  GstClockTime now = GST_CLOCK_TIME_NONE;
  if (GstClock* clock = gst_element_get_clock(impl.source)) {
    // Running time is clock time less base time: a clock at 100 s and a base of 97 s give 3 s.
    // Without a clock the stamp stays unset.
    now = gst_clock_get_time(clock) - gst_element_get_base_time(impl.source);
    gst_object_unref(clock);
  }
  GstBufferList* list = internal::rtp_buffer_list(packets, now);
  // The whole batch goes in as one push, which takes over the list as the single write does its
  // buffer.
  auto flow = gst_app_src_push_buffer_list(GST_APP_SRC(impl.source), list);
  if (flow != GST_FLOW_OK) return error::Error(std::string("RTP write failed: ") + gst_flow_get_name(flow));
  return {};
}

// Makes the pipeline query its elements' latency again and spread the result; does nothing after
// closing.
void PeerConnection::transport_ready() {
  if (!impl_->closed) gst_bin_recalculate_latency(GST_BIN(impl_->pipeline.get()));
}

std::uint32_t PeerConnection::ssrc() const { return impl_->ssrc; }

// Returns without waiting for the pipeline to stop. Wait on the returned future if that matters;
// repeated calls are harmless and give the same completion.
PeerClosing PeerConnection::close() {
  impl_->teardown();
  return impl_->closing;
}

std::size_t live_peer_connections() { return g_live.load(); }

}  // namespace kelmora::transport::webrtc

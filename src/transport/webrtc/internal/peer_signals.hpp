#pragma once
// What a peer connection's pipeline calls back (peer_signals.cpp): the state the callbacks share
// with the connection, the handlers of its negotiation, data-channel and RTCP signals, and the
// diagnostics log lines. The handlers run on the stack's threads and never block.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gst/gst.h>

#include "transport/webrtc/peer_connection.hpp"

namespace kelmora::transport::webrtc::internal {

using Clock = std::chrono::steady_clock;

// What the stack's callbacks see; every signal connection holds a reference of its own.
struct Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool gathering_complete = false;
  DataChannelAcceptor acceptor;
  std::function<void()> keyframe_request;
  std::atomic<bool> closed{false};
  std::atomic<Clock::rep> last_rtcp{0};
  //! When the connection first reached "connected" (0: not yet).
  std::atomic<Clock::rep> connected_since{0};
  struct Channel {
    std::mutex mutex;
    std::string label;
    std::optional<DataChannelMessageHandler> handler;
    void deliver(std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex);
      if (handler) (*handler)(label, bytes);
    }
    void drop() {
      std::optional<DataChannelMessageHandler> gone;
      std::lock_guard lock(mutex);
      gone.swap(handler);
    }
  };
  std::vector<std::weak_ptr<Channel>> channels;
};

using SharedPtr = std::shared_ptr<Shared>;

//! The log target of a connection's diagnostics.
inline constexpr std::string_view kDiagnostics = "kelmora::webrtc";

//! The label the diagnostics handlers log under; their data is a `std::shared_ptr` to it.
struct DiagnosticLabel {
  std::string label;
};

// The data of these handlers is the connection's `SharedPtr`.
void on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data);
void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data);
void on_data_channel_opened(GstElement*, GObject* channel_object, gpointer data);
// One call per received RTCP compound packet (decrypted).
void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data);
// Keep about one second of packets for retransmission.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer);

void on_local_candidate(GstElement*, guint, gchar* candidate, gpointer data);
void on_state_notify(GstElement* webrtc, GParamSpec* spec, gpointer data);

}  // namespace kelmora::transport::webrtc::internal

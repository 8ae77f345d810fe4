#pragma once
// Where a WebRTC stream's frames come from: a simulator's live session (or, later, an Android
// source). Shared by the offer, the data-channel handler, the RTCP reader and the stream.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "transport/packet.hpp"

namespace kelmora::transport::webrtc {

//! What a receiver hands on; none of these may block.
struct WebRtcFrameSink {
  std::function<void(packet::SharedFramePacket)> frame;
  //! `n` packets were overwritten before this viewer read them.
  std::function<void(std::uint64_t n)> lagged;
  //! The source ended; nothing follows.
  std::function<void()> closed;
};

//! One viewer's hold on the source's frames; releasing it ends the subscription. One thread
//! (the stream's) drains it.
class WebRtcFrameReceiver {
 public:
  virtual ~WebRtcFrameReceiver() = default;
  //! Hands everything waiting to `sink` on the calling thread, then arranges for `wake` to be
  //! called once (on any thread, possibly at once) when more is waiting.
  virtual void drain(const WebRtcFrameSink& sink, std::function<void()> wake) = 0;
};

class WebRtcVideoSource {
 public:
  virtual ~WebRtcVideoSource() = default;

  virtual bool is_android() const = 0;
  //! The device id the source was made for.
  virtual const std::string& device() const = 0;

  //! A new subscription to the source's frames.
  virtual std::unique_ptr<WebRtcFrameReceiver> subscribe() = 0;
  //! A key frame newer than the one the source held when the call began, or null after
  //! `remaining` or once `stop` is requested. Blocks the caller.
  virtual packet::SharedFramePacket wait_for_keyframe(std::chrono::milliseconds remaining,
                                                      std::stop_token stop = {}) = 0;
  //! The source's key-frame request (rate-limited for a simulator).
  virtual void request_keyframe() = 0;
  //! A key frame now, without the rate limit.
  virtual void request_keyframe_immediate() { request_keyframe(); }
  //! A re-encode of the current picture (a simulator's display refresh); nothing for Android.
  virtual void request_display_refresh() = 0;
  //! Tells a simulator's session whether a client is in the foreground.
  virtual void set_client_foreground(bool foreground) = 0;
};

}  // namespace kelmora::transport::webrtc

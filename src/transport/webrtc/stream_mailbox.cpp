/*
 * Gathers signals, commands and frames under one mutex and hands them to the stream's thread one
 * event at a time. Callers change the state and wake the condition variable; next() takes what is
 * ready or sleeps until the tick. Stop, shut-down and source end stay set once raised, while
 * commands, frames, lag and the drain signal are used up when returned.
 */
#include "transport/webrtc/stream_mailbox.hpp"

#include <utility>

namespace kelmora::transport::webrtc {

using Clock = std::chrono::steady_clock;

void StreamMailbox::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

void StreamMailbox::shut_down() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  cv_.notify_all();
}

bool StreamMailbox::push_command(const WebRtcStreamCommand& command) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return false;
  commands_.push_back(command);
  cv_.notify_all();
  return true;
}

void StreamMailbox::push_frame(packet::SharedFramePacket frame) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return;
  // A full queue gives up its oldest frame: the 129th unread frame pushes out the first and adds
  // one to the lag.
  if (frames_.size() >= kFrameCapacity) {
    frames_.pop_front();
    ++lagged_;
  }
  frames_.push_back(std::move(frame));
  cv_.notify_all();
}

void StreamMailbox::push_lag(std::uint64_t n) {
  std::lock_guard lock(mutex_);
  lagged_ += n;
  cv_.notify_all();
}

void StreamMailbox::source_ready() {
  std::lock_guard lock(mutex_);
  source_ready_ = true;
  cv_.notify_all();
}

void StreamMailbox::close_source() {
  std::lock_guard lock(mutex_);
  source_closed_ = true;
  cv_.notify_all();
}

void StreamMailbox::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  commands_.clear();
  frames_.clear();
}

StreamMailbox::Event StreamMailbox::next(Clock::time_point tick_at, bool frames) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (shut_down_) return Event{Kind::Shutdown, {}, nullptr, 0};
    Kind ready[4];
    int count = 0;
    if (stopped_) ready[count++] = Kind::Stop;
    if (Clock::now() >= tick_at) ready[count++] = Kind::Tick;
    if (!commands_.empty()) ready[count++] = Kind::Command;
    bool frame_ready = frames && (lagged_ > 0 || !frames_.empty() || source_closed_);
    if (frame_ready) ready[count++] = Kind::Frame;
    // Goes ahead of the random pick and is cleared at once, so several source_ready() calls before
    // this become one Drain.
    if (source_ready_ && !source_closed_) {
      source_ready_ = false;
      return Event{Kind::Drain, {}, nullptr, 0};
    }
    if (count > 0) {
      Kind kind = ready[count == 1 ? 0 : std::uniform_int_distribution<int>(0, count - 1)(engine_)];
      Event event{kind, {}, nullptr, 0};
      if (kind == Kind::Command) {
        event.command = commands_.front();
        commands_.pop_front();
      } else if (kind == Kind::Frame) {
        // Lag goes out before queued frames, so the reader learns of the gap first; the close is
        // reported only when both are used up.
        if (lagged_ > 0) {
          event.kind = Kind::Lagged;
          event.lagged = std::exchange(lagged_, 0);
        } else if (!frames_.empty()) {
          event.frame = std::move(frames_.front());
          frames_.pop_front();
        } else {
          event.kind = Kind::SourceClosed;
        }
      }
      return event;
    }
    cv_.wait_until(lock, tick_at);
  }
}

}  // namespace kelmora::transport::webrtc

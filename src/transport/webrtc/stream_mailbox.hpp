#pragma once
// The inbox of one media stream: its stop and shut-down signals, the data channels' commands
// (unbounded) and the source's frames (bounded, dropping the oldest and counting the loss),
// each waking the stream's thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

#include "transport/packet.hpp"
#include "transport/webrtc/stream_command.hpp"

namespace kelmora::transport::webrtc {

class StreamMailbox {
 public:
  static constexpr std::size_t kFrameCapacity = 128;

  enum class Kind { Stop, Shutdown, Tick, Command, Frame, Lagged, SourceClosed, Drain };
  struct Event {
    Kind kind;
    WebRtcStreamCommand command;
    packet::SharedFramePacket frame;
    std::uint64_t lagged = 0;
  };

  //! A newer stream replaces this one.
  void stop();
  //! The service is stopping.
  void shut_down();
  //! False once the receiver is gone (the command is dropped).
  bool push_command(const WebRtcStreamCommand& command);
  void push_frame(packet::SharedFramePacket frame);
  void push_lag(std::uint64_t n);
  //! The source has frames to drain.
  void source_ready();
  void close_source();
  //! The stream has ended: later commands and frames are refused, queued ones dropped.
  void close_receiver();

  //! The next event; several ready at once are taken in random order (a shut-down first).
  //! `frames` false leaves frame events waiting.
  Event next(std::chrono::steady_clock::time_point tick_at, bool frames);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool shut_down_ = false;
  bool source_closed_ = false;
  bool source_ready_ = false;
  bool receiver_gone_ = false;
  std::uint64_t lagged_ = 0;
  std::deque<WebRtcStreamCommand> commands_;
  std::deque<packet::SharedFramePacket> frames_;
  std::mt19937 engine_{std::random_device{}()};
};

}  // namespace kelmora::transport::webrtc

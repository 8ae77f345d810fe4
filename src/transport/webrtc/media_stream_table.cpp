/*
 * Starts each stream on its own thread and pairs it with a way to shut it down through its
 * mailbox. A stream the thread set refuses is abandoned on the caller's thread instead.
 */
#include "transport/webrtc/media_stream_table.hpp"

#include "transport/webrtc/media_stream.hpp"

namespace kelmora::transport::webrtc {

MediaStreamTable::~MediaStreamTable() { stop_all(); }

void MediaStreamTable::spawn(WebRtcMediaStream stream) {
  // The shutdown callback below needs a mailbox, so a stream that came without one gets its own.
  if (!stream.commands) stream.commands = make_webrtc_command_channel().receiver;
  auto mailbox = stream.commands;
  auto held = std::make_shared<WebRtcMediaStream>(std::move(stream));
  if (!streams_.spawn([held]() mutable {
        held->run();
        held.reset();
      },
      [mailbox] { mailbox->shut_down(); }))
    held->abandon();
}

void MediaStreamTable::stop_all() {
  streams_.stop_all();
  // A stream that ended has dropped its source, so its feeding thread is ending already.
  feeders_->stop_all();
}

std::size_t MediaStreamTable::running() const { return streams_.running(); }

std::shared_ptr<MediaStreamTable> media_stream_table() {
  static const auto table = std::make_shared<MediaStreamTable>();
  return table;
}

}  // namespace kelmora::transport::webrtc

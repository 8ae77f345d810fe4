#pragma once
// The running media streams of the service, each on a thread of its own, and the threads that
// feed them (an Android source's encoder): finished threads are joined as new ones start, and
// `stop_all` shuts every stream down and joins it, then stops and joins the feeding threads. The
// service owns one; code that runs without a service (tests) gets a process-wide one, stopped
// when the process ends.
#include <cstddef>
#include <memory>

#include "runtime/thread_set.hpp"

namespace kelmora::transport::webrtc {

struct WebRtcMediaStream;
class StreamMailbox;

class MediaStreamTable {
 public:
  MediaStreamTable() = default;
  //! `stop_all()`.
  ~MediaStreamTable();
  MediaStreamTable(const MediaStreamTable&) = delete;
  MediaStreamTable& operator=(const MediaStreamTable&) = delete;

  //! Runs `stream` on a new thread. Once stopping, the stream is not run: its peer connection is
  //! closed and its registration cleared on the calling thread.
  void spawn(WebRtcMediaStream stream);
  //! Shuts every running stream down and joins its thread, then stops and joins the feeding
  //! threads; later spawns of either are refused. Idempotent.
  void stop_all();
  //! Streams whose thread has not ended.
  std::size_t running() const;
  //! The owner of the threads that feed the streams; `stop_all` stops it after the streams.
  const std::shared_ptr<runtime::ThreadSet>& feeders() const { return feeders_; }

 private:
  runtime::ThreadSet streams_;
  const std::shared_ptr<runtime::ThreadSet> feeders_ = std::make_shared<runtime::ThreadSet>();
};

//! The process-wide table, for code that runs without a service (tests).
std::shared_ptr<MediaStreamTable> media_stream_table();

}  // namespace kelmora::transport::webrtc

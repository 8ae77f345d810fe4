#pragma once
// The running media streams of the service, each on a thread of its own: finished threads are
// joined as new streams start, and `stop_all` shuts every stream down and joins it. The service
// owns one; code that runs without a service (tests) gets a process-wide one, stopped when the
// process ends.
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  //! Shuts every running stream down and joins its thread; later spawns are refused. Idempotent.
  void stop_all();
  //! Streams whose thread has not ended.
  std::size_t running() const;

 private:
  struct Entry;
  void reap(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Entry>> entries_;
};

//! The table new streams go to: the one the service installed, else the process-wide one.
std::shared_ptr<MediaStreamTable> media_stream_table();
//! Makes `table` the one `media_stream_table()` gives (none: back to the process-wide one).
void install_media_stream_table(std::shared_ptr<MediaStreamTable> table);

}  // namespace kelmora::transport::webrtc

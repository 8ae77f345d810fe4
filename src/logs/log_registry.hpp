#pragma once
// One log stream and ring of entries per device. Streams are opened by the log routes.
#include <map>
#include <mutex>
#include <string>

namespace kelmora::logs {

class LogRegistry {
 public:
  //! Number of devices with an open log stream.
  std::size_t stream_count() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
  }

 private:
  struct Stream {};
  mutable std::mutex mutex_;
  std::map<std::string, Stream> streams_;
};

}  // namespace kelmora::logs

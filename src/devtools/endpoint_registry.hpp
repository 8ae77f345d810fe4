#pragma once
// The loopback ports that a DevTools discovery found answering with a target list. The Metro
// proxy and the proxied target sockets reach only these ports, so that a client cannot point
// the service at an arbitrary local HTTP server. Safe from any thread.
#include <cstdint>
#include <mutex>
#include <set>

namespace kelmora::devtools {

class EndpointRegistry {
 public:
  //! Records that `port` answered a target-list request with a JSON array.
  void note(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
  }
  //! Whether a discovery has seen a DevTools or Metro endpoint on `port`.
  bool seen(std::uint16_t port) const {
    std::lock_guard lock(mutex_);
    return ports_.count(port) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::uint16_t> ports_;
};

}  // namespace kelmora::devtools

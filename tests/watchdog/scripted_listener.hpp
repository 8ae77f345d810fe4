#pragma once
// A TCP listener on 127.0.0.1 for probe tests: it reads each request up to the blank line,
// records it and answers with the next scripted reply (the last one repeats). Without any
// reply it never accepts: connections complete in the backlog and wait forever. A request
// that lacks `required` (when given) is answered with 401 instead.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ip_address.hpp"

namespace kelmora::testing {

class ScriptedListener {
 public:
  explicit ScriptedListener(std::vector<std::string> replies, std::string required = {});
  ~ScriptedListener();
  ScriptedListener(const ScriptedListener&) = delete;
  ScriptedListener& operator=(const ScriptedListener&) = delete;

  net::SocketAddress address() const { return address_; }
  //! The bytes received on each connection answered so far.
  std::vector<std::string> requests() const;

 private:
  void serve();

  int fd_ = -1;
  net::SocketAddress address_;
  std::vector<std::string> replies_;
  std::string required_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

//! A 127.0.0.1 port that nothing listens on (bound once, then released).
net::SocketAddress unused_loopback_address();

}  // namespace kelmora::testing

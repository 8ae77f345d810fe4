#pragma once
// Relays one inspectable WebKit page between a browser WebSocket and the simulator's
// remote-inspector daemon: claims the page, sets up its inspector socket, then forwards
// messages both ways until either side ends. Every relay has a daemon connection, a connection
// identifier and a thread of its own; `RelaySet` owns the threads.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/app_error.hpp"
#include "fd/unique_fd.hpp"
#include "webkit/socket_discovery.hpp"
#include "webkit/wire.hpp"

namespace kelmora::http {
class WebSocket;
}

namespace kelmora::webkit {

class UnixStream;

//! The time limits of a relay.
struct RelayLimits {
  std::chrono::milliseconds connect{4000};
  //! After "_rpc_reportIdentifier:", before the first listing request.
  std::chrono::milliseconds identify_pause{200};
  std::chrono::milliseconds claim{8000};
  std::chrono::milliseconds acknowledgement{8000};
  //! While this many bytes sent to the browser are not yet written, the daemon is not read.
  std::size_t browser_send_window = std::size_t{16} << 20;
};


//! What wakes a relay thread: an eventfd for the waits (taken with `drain`), and the stop,
//! which also makes a second descriptor readable for good: the daemon stream's cancel
//! descriptor, so that a connect or a blocked write gives up too.
class RelayWakeup {
 public:
  RelayWakeup();
  int fd() const { return event_.get(); }
  int stop_fd() const { return stop_event_.get(); }
  void notify();
  //! Takes the pending wake-ups (after which the caller looks at what changed).
  void drain();
  void stop();
  bool stopping() const { return stopping_.load(); }

 private:
  fd::UniqueFd event_;
  fd::UniqueFd stop_event_;
  std::atomic<bool> stopping_{false};
};

//! The error a relay ends with when the service stops it.
error::AppError relay_stopped_error();

//! A relay's daemon connection: the stream, its one framed reader (a wait that runs out keeps
//! the bytes already read) and the wake-up every wait listens to.
class DaemonChannel {
 public:
  DaemonChannel(std::unique_ptr<UnixStream> stream, std::shared_ptr<RelayWakeup> wakeup);
  ~DaemonChannel();
  DaemonChannel(const DaemonChannel&) = delete;
  DaemonChannel& operator=(const DaemonChannel&) = delete;

  PacketWriter& writer();
  int fd() const;
  RelayWakeup& wakeup() { return *wakeup_; }

  //! The next message within `limit` (a frame already read comes at once): nothing when the
  //! wait ran out, else the message or the read, parse or stop error.
  std::optional<error::AppResult<RpcMessage>> next_within(std::chrono::milliseconds limit);
  //! A whole frame already read and not yet taken.
  bool has_frame();
  //! One read of what the socket holds now (call when it polls readable); the end of the
  //! stream is an error.
  error::AppResult<void> read_available();
  //! The next whole frame read so far, decoded: nothing while it is incomplete.
  std::optional<error::AppResult<RpcMessage>> take_message();

 private:
  std::unique_ptr<UnixStream> stream_;
  std::shared_ptr<RelayWakeup> wakeup_;
  FrameDecoder decoder_;
  std::optional<error::AppResult<Bytes>> pending_;
};

//! Everything a relay needs besides its WebSocket and path.
struct RelayEnvironment {
  SocketFinder locate;
  RelayLimits limits;
  std::shared_ptr<RelayWakeup> wakeup;
};

//! The claim: asks for the application's listing until the page is free or held by this
//! connection, releasing each other owner once.
error::AppResult<void> prepare_webkit_target_for_attach(DaemonChannel& channel, std::string_view connection_id,
                                                        std::string_view application_id, std::uint64_t page_id,
                                                        const RelayLimits& limits);

//! The acknowledgement wait after the socket setup: the page messages addressed to the sender
//! (exactly one on success).
error::AppResult<std::vector<std::string>> wait_for_webkit_socket_setup(DaemonChannel& channel,
                                                                        std::string_view sender_id,
                                                                        std::string_view application_id,
                                                                        std::uint64_t page_id,
                                                                        const RelayLimits& limits);

//! The whole relay on the calling thread; nothing on a normal end.
error::AppResult<void> attach_websocket_inner(const std::shared_ptr<http::WebSocket>& socket, std::string_view udid,
                                              std::string_view target_id, const RelayEnvironment& environment);

//! `attach_websocket_inner`; a failure is logged at WARN, handed to `before_drop` (when given) and
//! then the connection is dropped without a close frame. A `NotFound` end means the daemon no
//! longer has the page or its application.
error::AppResult<void> attach_websocket(const std::shared_ptr<http::WebSocket>& socket, std::string_view udid,
                                        std::string_view target_id, const RelayEnvironment& environment,
                                        const std::function<void(const error::AppError&)>& before_drop = {});

//! The running relays of the service: one thread each, stopped and joined by `stop`.
class RelaySet {
 public:
  explicit RelaySet(SocketFinder locate, RelayLimits limits = {});
  //! `stop()`.
  ~RelaySet();
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  //! Starts the relay of an accepted WebSocket; once stopped, the socket is dropped at once.
  void attach(std::shared_ptr<http::WebSocket> socket, std::string udid, std::string target_id);
  //! Wakes every relay (each ends without a close frame) and joins their threads; later
  //! attaches are refused.
  void stop();
  //! Relays whose threads have not ended.
  std::size_t running() const;
  //! Whether a relay to this target ended within the last minute because the daemon no longer
  //! had its page or its application: a socket to it is refused before the upgrade meanwhile.
  bool known_gone(const std::string& udid, const std::string& target_id);

  static constexpr std::chrono::seconds kGoneFor{60};
  //! The most targets remembered as gone; a new one forgets the oldest.
  static constexpr std::size_t kGoneLimit = 256;

 private:
  struct Relay {
    std::thread thread;
    std::shared_ptr<RelayWakeup> wakeup;
  };
  void finished(std::uint64_t id);
  void join_finished();
  void note_gone(const std::string& udid, const std::string& target_id);

  const SocketFinder locate_;
  const RelayLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Relay> relays_;
  std::vector<std::thread> finished_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> gone_;
};

}  // namespace kelmora::webkit

#pragma once
// One live session per simulator, created on first use and shared by every viewer and input
// path. The registry is the one owner of every session it made: callers get handles. At most
// one creation runs per UDID; callers that ask meanwhile join it. Every native teardown runs
// on the blocking pool, and no lock is held across a creation or a teardown.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "metrics/counters.hpp"
#include "simulators/session.hpp"

namespace kelmora::runtime {
class BlockingPool;
}
namespace kelmora::simulators::refresh {
class RefreshTimer;
}

namespace kelmora::simulators::registry {

class SessionRegistry {
 public:
  using Session = session::SimulatorSession;
  using Owner = session::SessionOwner;
  //! Makes a new (not started) session whose refresh pump runs on `refresh_timer`; blocks.
  using Factory = std::function<error::AppResult<Owner>(
      const native::bridge::NativeBridge& bridge, std::string udid, std::shared_ptr<metrics::counters::Metrics> metrics,
      std::weak_ptr<refresh::RefreshTimer> refresh_timer)>;
  using Done = std::function<void(error::AppResult<Session>)>;

  //! A registry whose factory is `SessionOwner::create`; creations and teardowns run on `pool`,
  //! which it does not own (the service keeps the pool alive longer). The registry owns the
  //! one refresh timer of its sessions.
  SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics, std::shared_ptr<runtime::BlockingPool> pool);
  SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics, std::shared_ptr<runtime::BlockingPool> pool,
                  Factory factory);

  //! The session of `udid`, made by the factory on the blocking pool when there is none. A
  //! creation already running for `udid` is joined, and its result (session or error) is given
  //! to every caller that joined it; an error leaves no entry. `done` runs on a pool thread, or
  //! inline when the session exists. A refused pool task, and every call after `shutdown`,
  //! gives `Internal` "Failed to join session creation task: …".
  void get_or_create_async(std::string udid, Done done) const;
  //! `get_or_create_async`, waiting for the result (never on a runtime worker).
  error::AppResult<Session> get_or_create(std::string_view udid) const;

  //! The live session of `udid`, or none; never creates one.
  std::optional<Session> get(std::string_view udid) const;

  //! Takes the entry out: later calls get a new session. The registry still owns the old one
  //! and closes it on the blocking pool once its last handle and subscription are gone. A
  //! creation in flight is detached the same way: its callers still get its session. Never
  //! blocks; when the pool is gone, the session waits for `shutdown`.
  void forget(std::string_view udid) const;

  // A session whose device stops running leaves the table by itself and is closed on the
  // blocking pool at once, viewers or not (they read the end of their channel).

  //! Handles of every live session.
  std::vector<Session> values() const;

  //! Reconfigures every live session's video encoder, one after the other on the calling
  //! thread; the registry lock is held only while the list is copied.
  void reconfigure_video_encoders() const;

  //! Number of live sessions.
  std::size_t size() const;

  //! Stops every session for good: no more creations, the refresh timer ends (joined), and
  //! every session the registry owns (in the table or forgotten, viewers or not) is closed on
  //! the blocking pool, so its viewers read the end of their channel. Waits until all are
  //! closed or `deadline` passed; true when all were. A session whose pool task cannot run
  //! (the pool is gone or shutting down) is closed on this thread or the pool's. Blocks.
  bool shutdown(std::chrono::steady_clock::time_point deadline) const;
  const std::shared_ptr<metrics::counters::Metrics>& metrics() const { return metrics_; }

 private:
  struct State;
  std::shared_ptr<metrics::counters::Metrics> metrics_;
  std::shared_ptr<State> state_;
};

}  // namespace kelmora::simulators::registry

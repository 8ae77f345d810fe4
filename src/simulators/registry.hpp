#pragma once
// One live session per simulator, created on first use and shared by every viewer and input
// path. At most one creation runs per UDID; callers that ask meanwhile join it. No lock is
// held across a creation or a session's teardown.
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

namespace kelmora::simulators::registry {

class SessionRegistry {
 public:
  using Session = session::SimulatorSession;
  //! Makes a new (not started) session; blocks.
  using Factory = std::function<error::AppResult<Session>(const native::bridge::NativeBridge& bridge, std::string udid,
                                                          std::shared_ptr<metrics::counters::Metrics> metrics)>;
  using Done = std::function<void(error::AppResult<Session>)>;

  //! A registry whose factory is `SimulatorSession::create`; creations and releases run on `pool`.
  SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics, std::shared_ptr<runtime::BlockingPool> pool);
  SessionRegistry(std::shared_ptr<metrics::counters::Metrics> metrics, std::shared_ptr<runtime::BlockingPool> pool,
                  Factory factory);

  //! The session of `udid`, made by the factory on the blocking pool when there is none. A
  //! creation already running for `udid` is joined, and its result (session or error) is given
  //! to every caller that joined it; an error leaves no entry. `done` runs on a pool thread, or
  //! inline when the session exists. A refused pool task gives `Internal` "Failed to join
  //! session creation task: …".
  void get_or_create_async(std::string udid, Done done) const;
  //! `get_or_create_async`, waiting for the result (never on a runtime worker).
  error::AppResult<Session> get_or_create(std::string_view udid) const;

  //! The live session of `udid`, or none; never creates one.
  std::optional<Session> get(std::string_view udid) const;

  //! Takes the entry out; the registry's handle is released on the blocking pool, so the
  //! session ends once its last other holder lets go. A creation in flight is detached: its
  //! callers still get its session, later callers get a new one.
  void forget(std::string_view udid) const;

  //! Takes the entry out and releases the registry's handle on the calling thread, outside the
  //! lock (which may tear the native session down: blocks).
  void remove(std::string_view udid) const;

  //! Handles of every live session.
  std::vector<Session> values() const;

  //! Reconfigures every live session's video encoder, one after the other on the calling
  //! thread; the registry lock is held only while the list is copied.
  void reconfigure_video_encoders() const;

  //! Number of live sessions.
  std::size_t size() const;
  const std::shared_ptr<metrics::counters::Metrics>& metrics() const { return metrics_; }

 private:
  //! Takes the entry (and any creation in flight) out under the lock; the caller releases it.
  std::optional<Session> take(std::string_view udid) const;
  struct State;
  std::shared_ptr<metrics::counters::Metrics> metrics_;
  std::shared_ptr<State> state_;
};

}  // namespace kelmora::simulators::registry

#pragma once
// One background monitor per simulator whose WebKit targets are asked for: a thread that finds
// the daemon socket, keeps a connection to the daemon, follows its reports about applications
// and pages and publishes the listing; the target list reads what it published. A monitor ends
// after a while without a list request (the next request starts it again) and at the stop of
// the registry that owns it, which joins every monitor thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error/app_error.hpp"
#include "webkit/socket_discovery.hpp"
#include "webkit/targets.hpp"
#include "webkit/wire.hpp"

namespace kelmora::webkit {

//! The warning while no daemon socket is known for `udid`.
std::string no_socket_warning(std::string_view udid);

//! The answer for a simulator without a daemon socket: no targets and the no-socket warning.
WebKitTargetDiscovery no_socket_discovery(std::string_view udid);

struct MonitorTimings {
  std::chrono::milliseconds connect_timeout{4000};
  //! Between the identifier and the first request for applications.
  std::chrono::milliseconds identifier_pause{200};
  //! The longest wait for one packet; an empty wait is when a refresh may go out.
  std::chrono::milliseconds read_wait{500};
  std::chrono::milliseconds refresh_interval{1000};
  //! After a search without a socket or the end of a connection.
  std::chrono::milliseconds retry_delay{500};
  //! Without a list request for this long, a monitor ends.
  std::chrono::milliseconds idle_limit{60000};
};

//! The time of the list's waits: a monotonic clock and callbacks at a due time. By default the
//! steady clock and a timer thread of the registry's own, stopped with it; tests give a clock
//! they move by hand.
struct ListClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  std::function<TimePoint()> now;
  //! Runs the callback at the time point (soon when it has passed), off the caller's thread; an
  //! id for `cancel`, or none when it will never run.
  std::function<std::optional<std::uint64_t>(TimePoint, std::function<void()>)> at;
  //! Drops a callback that has not started.
  std::function<void(std::uint64_t)> cancel;
};

class DiscoveryMonitors;
//! What a registry's monitors share: the socket finder, the timings and the stop signal.
struct MonitorContext;

class WebKitDiscoveryMonitor {
 public:
  //! What was published, and the count of changes that led to it.
  struct Snapshot {
    WebKitDiscoveryState state;
    std::uint64_t generation = 0;
  };

  WebKitDiscoveryMonitor(std::string udid, std::shared_ptr<MonitorContext> context);
  ~WebKitDiscoveryMonitor();
  WebKitDiscoveryMonitor(const WebKitDiscoveryMonitor&) = delete;
  WebKitDiscoveryMonitor& operator=(const WebKitDiscoveryMonitor&) = delete;

  const std::string& udid() const { return udid_; }

  //! Counts as a list request, and starts the monitor's thread when it is not running (again
  //! after an idle end). Returns at once; does nothing once the registry has stopped.
  void ensure_started();
  //! Whether the monitor's thread runs.
  bool running() const;

  //! A copy of the published state.
  Snapshot snapshot() const;
  //! The published state as targets.
  WebKitTargetDiscovery discovery(std::optional<std::string_view> origin) const;

  //! Calls `wake` once, on the publishing thread, at the first change after `generation` (at
  //! once, on this thread, when there was one already). An id for `cancel_notify`.
  std::uint64_t notify_after(std::uint64_t generation, std::function<void()> wake);
  void cancel_notify(std::uint64_t id);

  //! The list clock's time.
  std::chrono::steady_clock::time_point now() const;
  //! Runs `callback` after `delay` on the list clock; nothing once the registry stopped.
  std::optional<std::uint64_t> after(std::chrono::steady_clock::duration delay, std::function<void()> callback);
  void cancel_after(std::uint64_t id);
  //! Whether the registry has stopped.
  bool stopping() const;

 private:
  friend class DiscoveryMonitors;
  struct Connection;

  void run();
  //! Why the connection ended, or nothing when the monitor is to end (stop or idle).
  std::optional<error::AppError> run_connection(const std::string& socket_path);
  std::optional<error::AppError> handle(Connection& connection, const RpcMessage& message);
  std::optional<error::AppResult<std::optional<std::string>>> find_socket();
  //! Sleeps; false when the monitor is to end first.
  bool pause(std::chrono::milliseconds delay);
  bool idle() const;
  //! Ends the run when the registry stops or nobody asked for a while; the idle end forgets
  //! the published state, so a restarted monitor starts as a new one.
  bool should_end();
  void publish_listing(const std::string& socket_path, const ApplicationTable& applications, const PageTable& pages);
  void set_socket_state(std::vector<std::string> warnings, std::optional<std::string> socket_path);
  void changed();
  //! Wakes every waiter and joins the thread (the registry's stop).
  void shut_down();

  const std::string udid_;
  const std::shared_ptr<MonitorContext> context_;

  mutable std::shared_mutex state_mutex_;
  WebKitDiscoveryState state_;
  std::atomic<std::uint64_t> generation_{0};

  std::mutex wakers_mutex_;
  std::map<std::uint64_t, std::function<void()>> wakers_;
  std::uint64_t next_waker_ = 1;

  mutable std::mutex run_mutex_;
  bool running_ = false;
  std::chrono::steady_clock::time_point last_request_;
  std::thread thread_;
};

//! The monitors by UDID, the resources they share and the timer of the list's waits. Owned by
//! the service state; `stop` (also at destruction) ends and joins every thread.
class DiscoveryMonitors {
 public:
  static std::shared_ptr<DiscoveryMonitors> create(SocketFinder finder, MonitorTimings timings = {},
                                                    std::optional<ListClock> clock = std::nullopt);
  ~DiscoveryMonitors();
  DiscoveryMonitors(const DiscoveryMonitors&) = delete;
  DiscoveryMonitors& operator=(const DiscoveryMonitors&) = delete;

  //! The monitor of `udid`, created (not started) on first use.
  std::shared_ptr<WebKitDiscoveryMonitor> monitor(const std::string& udid);

  //! Ends every monitor (waiters are answered at once) and joins the threads and the timer of
  //! the waits; later monitors never start.
  void stop();
  bool stopping() const;

  //! Monitors whose thread runs now (for tests and diagnostics).
  std::size_t running_count() const;

 private:
  explicit DiscoveryMonitors(std::shared_ptr<MonitorContext> context);

  const std::shared_ptr<MonitorContext> context_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<WebKitDiscoveryMonitor>> monitors_;
};

using DiscoveryDone = std::function<void(WebKitTargetDiscovery)>;

//! The longest wait for a first target, and how often the state is looked at meanwhile.
inline constexpr std::chrono::milliseconds kFirstTargetWait{2200};
inline constexpr std::chrono::milliseconds kTargetRecheck{250};

//! Starts the simulator's monitor and answers `done` with its targets: at once when there are
//! some, else at the first publish that brings one, at the latest after kFirstTargetWait on the
//! list clock (with whatever the state holds then). Nothing blocks the calling thread.
void discover_targets(DiscoveryMonitors& monitors, const std::string& udid,
                      std::optional<std::string> origin, DiscoveryDone done);

}  // namespace kelmora::webkit

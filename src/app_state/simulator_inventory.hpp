#pragma once
// The service's cache of the iOS simulator list. A read within 5 s of the last successful
// listing is answered from the cache; otherwise the caller joins the one listing in flight (or
// starts it) and waits at most 8 s (90 s when forced). A caller whose wait runs out gets the
// last list whatever its age, or an empty one; the listing goes on, bounded by the process
// runner's own limit, and still fills the cache when it succeeds. Failures are not cached.
// A forced read that finds a listing running waits for the one after it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "error/app_error.hpp"
#include "native/simulator.hpp"

namespace kelmora::app_state {

//! How long a list stays fresh and how long readers wait for a listing.
struct SimulatorInventoryLimits {
  std::chrono::steady_clock::duration fresh = std::chrono::seconds(5);
  std::chrono::steady_clock::duration unforced = std::chrono::seconds(8);
  std::chrono::steady_clock::duration forced = std::chrono::seconds(90);
};

//! The service's limits: those above, with `fresh` taken from the test setting
//! `KELMORA_TEST_SIMULATOR_INVENTORY_FRESH_MS` when it is set (a decimal number of milliseconds,
//! clamped to 1..60000), so that tests of a stale list wait that long, not 5 s.
SimulatorInventoryLimits simulator_inventory_limits();

//! Held by a shared pointer: a listing in flight keeps the inventory alive until it ends.
class SimulatorInventory : public std::enable_shared_from_this<SimulatorInventory> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using List = std::vector<native::bridge::Simulator>;
  using Done = std::function<void(error::AppResult<List>)>;
  //! Starts one listing; calls its argument exactly once, from any thread, with the result.
  using Lister = std::function<void(Done)>;

  using Limits = SimulatorInventoryLimits;

  //! `clock` decides freshness; the wait limits run on the real steady clock.
  SimulatorInventory(Lister lister, Clock clock = std::chrono::steady_clock::now, Limits limits = {});
  ~SimulatorInventory();
  SimulatorInventory(const SimulatorInventory&) = delete;
  SimulatorInventory& operator=(const SimulatorInventory&) = delete;

  //! Answers `done` exactly once: from the cache at once, or when the listing ends or the
  //! wait limit passes.
  void list(bool force_refresh, Done done);

 private:
  struct Waiter {
    Done done;
    std::chrono::steady_clock::time_point deadline;
    bool force_refresh;
    //! A forced read that arrived while a listing ran: it waits for the next listing, which
    //! starts when that one ends, so its answer never predates the request.
    bool needs_next;
  };
  void start_listing();
  void finish(error::AppResult<List> result);
  void watch_deadlines();

  Lister lister_;
  Clock clock_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<List> cached_;
  std::optional<std::chrono::steady_clock::time_point> stored_at_;
  bool in_flight_ = false;
  std::list<Waiter> waiters_;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace kelmora::app_state

/*
 * Finds DevTools targets on local ports by asking the seed ports at once while lsof looks for
 * further listeners, whose ports then join the same run. Answers, port deadlines and the overall
 * deadline race on different threads; a lock and a finished flag let exactly one of them close the
 * run and report. The shared discovery puts later callers onto a run still going and limits how
 * many port requests are out at a time, queueing the rest. Locks are released before requests are
 * sent or results delivered, since either may call back into this code.
 */
#include "devtools/io/listener_discovery.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "text/utf8.hpp"

namespace kelmora::devtools {

namespace {

constexpr std::string_view kLogTarget = "kelmora::devtools";

// One discovery: the answers by port, filled from the fetchers' threads until every known port
// has settled (answered or passed its deadline) with the listener step done, or the
// discovery's deadline passes, whichever comes first.
struct Gather : std::enable_shared_from_this<Gather> {
  // The flag is separate from the answer because a port whose deadline passed is settled with no
  // answer.
  struct Slot {
    bool settled = false;
    PortAnswer answer;  // none: no answer in time
  };

  DevToolsDiscoveryTools tools;
  //! How a port's target list is asked for: `tools.fetch_target_list`, or through a limit.
  TargetListFetch fetch;
  //! The discoveries that take this run's answers (appended under the lock until finished).
  std::vector<std::pair<ExternalTargetQuery, ExternalTargetsDone>> waiters;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Guards the members below, and the waiters until the run has finished; after that report alone
  // uses them, without the lock.
  std::mutex mutex;
  std::map<std::uint16_t, Slot> slots;
  // The number of slots not settled yet.
  std::size_t pending = 0;
  // Holds the run open when all seed ports settle before lsof is done, as its ports could still be
  // added.
  bool listeners_known = false;
  bool finished = false;

  //! Takes one more discovery's query; false, with nothing taken, once the run has finished.
  bool join(ExternalTargetQuery& query, ExternalTargetsDone& done) {
    // Query and done are moved from only on success, so after false the caller can still use them
    // for a new run.
    std::lock_guard lock(mutex);
    if (finished) return false;
    waiters.emplace_back(std::move(query), std::move(done));
    return true;
  }

  //! Whether `port` still waits for its answer.
  bool awaits(std::uint16_t port) {
    std::lock_guard lock(mutex);
    auto it = slots.find(port);
    return !finished && it != slots.end() && !it->second.settled;
  }

  // The run must already be owned by a shared_ptr. The callbacks made here hold it, so it lives on
  // without its creator.
  void start() {
    auto self = shared_from_this();
    tools.after(tools.discovery_deadline, [self] { self->deadline_passed(); });
    ask({kSeedDevToolsPorts.begin(), kSeedDevToolsPorts.end()}, false);
    discover_listening_devtools_ports(tools.run_tool, [self](std::vector<std::uint16_t> listening) {
      self->ask(listening, true);
    });
  }

  // Adds the ports not asked yet and asks them, each under its own deadline.
  void ask(const std::vector<std::uint16_t>& ports, bool listeners_done) {
    // Only ports without a slot are asked: if lsof reports 8081 and 8088, 8081 is already there as
    // a seed, and pending grows by one for 8088.
    std::vector<std::uint16_t> fresh;
    bool finish_now = false;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      for (const auto port : ports)
        if (slots.try_emplace(port).second) fresh.push_back(port);
      // Counted before any request goes out, so a quick first answer cannot make the run look
      // complete.
      pending += fresh.size();
      if (listeners_done) listeners_known = true;
      finish_now = all_settled();
    }
    if (finish_now) return report();
    using Duration = std::chrono::steady_clock::duration;
    const Duration left = tools.discovery_deadline - (std::chrono::steady_clock::now() - started);
    // A port found late gets no more than the run has left: with a run of 2 s, a port deadline of
    // 1 s and lsof done after 1.5 s, the limit is 0.5 s.
    const Duration limit = std::clamp<Duration>(left, Duration::zero(), tools.port_deadline);
    auto self = shared_from_this();
    for (const auto port : fresh) {
      // The timer and the request both end in settle, and whichever comes first decides the port.
      tools.after(limit, [self, port] { self->settle(port, std::nullopt); });
      fetch(port, [self, port](error::Result<nlohmann::json, std::string> answer) {
        self->settle(port, std::move(answer));
      });
    }
  }

  void settle(std::uint16_t port, PortAnswer answer) {
    {
      std::lock_guard lock(mutex);
      // Late answers are dropped here; this also keeps slots unchanged while report reads them
      // without the lock.
      if (finished) return;
      auto& slot = slots.at(port);
      if (slot.settled) return;
      slot = {true, std::move(answer)};
      --pending;
      if (!all_settled()) return;
    }
    report();
  }

  // Slots still open keep an empty answer, and report passes them on as ports that did not answer
  // in time.
  void deadline_passed() {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
    }
    report();
  }

  // Under the lock: whether nothing is awaited any more; the discovery is then finished.
  bool all_settled() {
    if (pending != 0 || !listeners_known) return false;
    finished = true;
    return true;
  }

  // Runs once, after `finished` was set: no slot changes any more.
  void report() {
    std::map<std::uint16_t, PortAnswer> answers;
    for (auto& [port, slot] : slots) {
      // The search for "Timed out" relies on the wording of the messages in http_exchange.cpp.
      // Those of all attempts on a port are joined, so one timeout among them is enough to treat
      // the port as silent.
      if (slot.answer && !slot.answer->ok()) {
        logging::debug(kLogTarget, "DevTools discovery skipped {}:{}: {}", kLoopbackHost, port, slot.answer->error());
        // A listener that took the connection and then kept silent is named like one that
        // did not answer in time.
        if (slot.answer->error().find("Timed out") != std::string::npos) slot.answer.reset();
      } else if (slot.answer && slot.answer->value().is_array() && tools.endpoints) {
        tools.endpoints->note(port);
      }
      answers.emplace(port, std::move(slot.answer));
    }
    // Each waiter's result is built from the same answers with its own query. Clearing the list
    // afterwards frees the callbacks, though pending timers may hold the run for longer.
    for (auto& [query, done] : waiters) done(external_targets_from_answers(query, answers));
    waiters.clear();
  }
};

}  // namespace

DevToolsDiscoveryTools local_devtools_discovery_tools(std::shared_ptr<runtime::BlockingPool> pool,
                                                      std::shared_ptr<EndpointRegistry> endpoints) {
  const auto scale = devtools_test_wait_scale();
  DevToolsDiscoveryTools tools;
  tools.fetch_target_list = [step = kDevToolsStepTimeout * scale](std::uint16_t port, JsonDone done) {
    fetch_devtools_target_list(port, std::move(done), step);
  };
  tools.run_tool = [pool, scale](std::string program, std::vector<std::string> args, std::chrono::milliseconds timeout,
                                 runtime::ToolDone done) {
    // The timeout is scaled here because discover_listening_devtools_ports passes its constant
    // unscaled.
    runtime::run_child(pool, std::move(program), std::move(args), timeout * scale, std::move(done));
  };
  tools.port_deadline = kDevToolsPortDeadline * scale;
  tools.discovery_deadline = kDevToolsDiscoveryDeadline * scale;
  tools.after = [pool](runtime::SteadyClock::duration delay, std::function<void()> callback) {
    runtime::after_on_pool(pool, delay, std::move(callback));
  };
  tools.endpoints = std::move(endpoints);
  return tools;
}

// Each failure of lsof gives an empty list instead of an error, so a run still learns that the
// listener step is over and can finish with the seed ports.
void discover_listening_devtools_ports(const runtime::ToolRunner& run_tool, PortsDone done) {
  run_tool("lsof", {"-nP", "-iTCP", "-sTCP:LISTEN"}, kListenerToolTimeout, [done = std::move(done)](runtime::ChildRun run) {
    switch (run.end) {
      case runtime::ChildRun::End::TimedOut:
        logging::debug(kLogTarget, "Timed out discovering local DevTools listener ports with lsof");
        return done({});
      case runtime::ChildRun::End::NotStarted:
      case runtime::ChildRun::End::TooMuchOutput:
        logging::debug(kLogTarget, "Unable to discover local DevTools listener ports with lsof: {}", run.start_error);
        return done({});
      case runtime::ChildRun::End::Exited:
        break;
    }
    if (!run.output.success()) {
      logging::debug(kLogTarget, "lsof DevTools listener discovery exited with status {}", run.output.status);
      return done({});
    }
    done(parse_lsof_devtools_ports(text::utf8_lossy(run.output.stdout_text)));
  });
}

void candidate_devtools_ports(const runtime::ToolRunner& run_tool, PortsDone done) {
  discover_listening_devtools_ports(run_tool, [done = std::move(done)](std::vector<std::uint16_t> listening) {
    // The set merges both sources, so the result is ascending and free of duplicates.
    std::set<std::uint16_t> ports(kSeedDevToolsPorts.begin(), kSeedDevToolsPorts.end());
    ports.insert(listening.begin(), listening.end());
    done({ports.begin(), ports.end()});
  });
}

// Starts a run of its own for each call, with no joining and no limit on simultaneous requests.
void discover_external_devtools_targets(const DevToolsDiscoveryTools& tools, ExternalTargetQuery query,
                                        ExternalTargetsDone done) {
  auto gather = std::make_shared<Gather>();
  gather->tools = tools;
  gather->fetch = tools.fetch_target_list;
  gather->waiters.emplace_back(std::move(query), std::move(done));
  gather->start();
}

struct SharedDevToolsDiscovery::Impl : std::enable_shared_from_this<Impl> {
  struct Waiting {
    std::weak_ptr<Gather> gather;
    std::uint16_t port;
    JsonDone done;
  };

  DevToolsDiscoveryTools tools;
  std::size_t max_probes = kMaxDevToolsProbes;
  mutable std::mutex mutex;  // taken before a run's own lock, never after it
  std::shared_ptr<Gather> current;
  std::size_t runs = 0;
  std::size_t in_flight = 0;
  std::deque<Waiting> queue;

  // Test and increment share one lock, so in_flight cannot exceed max_probes. A queued request's
  // port deadline is already running, so it may expire before its turn.
  void fetch(std::weak_ptr<Gather> gather, std::uint16_t port, JsonDone done) {
    {
      std::lock_guard lock(mutex);
      if (in_flight >= max_probes) {
        queue.push_back({std::move(gather), port, std::move(done)});
        return;
      }
      ++in_flight;
    }
    send(port, std::move(done));
  }

  // The caller has already counted this request in in_flight. When it ends, next runs before done,
  // so the freed place is passed on without waiting for the answer to be handled.
  void send(std::uint16_t port, JsonDone done) {
    tools.fetch_target_list(port, [self = shared_from_this(), done = std::move(done)](
                                      error::Result<nlohmann::json, std::string> answer) {
      self->next();
      done(std::move(answer));
    });
  }

  // One request ended: the oldest waiting one whose run still wants its port takes its place.
  void next() {
    std::optional<Waiting> chosen;
    {
      std::lock_guard lock(mutex);
      --in_flight;
      // Entries whose port was settled by its deadline, or whose run has finished, are thrown away
      // without calling done, as settle would ignore the answer anyway.
      while (!queue.empty()) {
        Waiting waiting = std::move(queue.front());
        queue.pop_front();
        auto gather = waiting.gather.lock();
        if (!gather || !gather->awaits(waiting.port)) continue;
        ++in_flight;
        chosen = std::move(waiting);
        break;
      }
    }
    // Sent after unlocking, because an answer delivered at once would enter next again and take
    // the same mutex.
    if (chosen) send(chosen->port, std::move(chosen->done));
  }
};

std::shared_ptr<SharedDevToolsDiscovery> SharedDevToolsDiscovery::create(DevToolsDiscoveryTools tools,
                                                                         std::size_t max_probes) {
  auto impl = std::make_shared<Impl>();
  impl->tools = std::move(tools);
  // With a limit of 0 every request would be queued, and since the queue moves only when a request
  // ends, none would be sent.
  impl->max_probes = std::max<std::size_t>(1, max_probes);
  return std::make_shared<SharedDevToolsDiscovery>(std::move(impl));
}

void SharedDevToolsDiscovery::discover(ExternalTargetQuery query, ExternalTargetsDone done) {
  std::shared_ptr<Gather> run;
  {
    std::lock_guard lock(impl_->mutex);
    // Joining under the lock keeps simultaneous callers from each starting a run. A joiner shares
    // the run's remaining time and the answers it already holds.
    if (impl_->current && impl_->current->join(query, done)) return;
    run = std::make_shared<Gather>();
    run->tools = impl_->tools;
    // Weak pointers avoid ownership cycles: the run stores this function, and the Impl stores the
    // run as current.
    run->fetch = [impl = std::weak_ptr<Impl>(impl_), gather = std::weak_ptr<Gather>(run)](std::uint16_t port,
                                                                                         JsonDone answered) {
      if (auto owner = impl.lock()) return owner->fetch(gather, port, std::move(answered));
      answered(std::string("the service is stopping"));
    };
    run->waiters.emplace_back(std::move(query), std::move(done));
    impl_->current = run;
    ++impl_->runs;
  }
  // Started outside the lock, since asking the ports leads to Impl::fetch, which takes the same
  // mutex.
  run->start();
}

// Counts runs started; a discovery that joined one adds nothing.
std::size_t SharedDevToolsDiscovery::runs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->runs;
}

std::size_t SharedDevToolsDiscovery::probes_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_flight;
}

}  // namespace kelmora::devtools

/*
 * Follows a simulator's inspector daemon on a background thread and answers list requests from the
 * state that thread publishes. The thread finds the socket, connects, and turns daemon messages
 * into tables of applications and pages. Each publish replaces the shared state under a lock,
 * raises the generation and then wakes the registered waiters. A waiting request checks again on
 * such a wake-up or on a timer, until it has a target, runs out of time or the registry stops. A
 * stop sets a shared flag, signals one eventfd and then joins the threads.
 */
#include "webkit/discovery_monitor.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "fd/unique_fd.hpp"
#include "logging/logging.hpp"
#include "runtime/timer.hpp"
#include "webkit/unix_stream.hpp"

namespace kelmora::webkit {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "kelmora::webkit";

// Waits until `fd` or `stop_fd` is readable, or `timeout` passes (none: no limit). True when
// `fd` is readable.
bool wait_readable(int fd, int stop_fd, std::optional<Clock::duration> timeout) {
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  pollfd items[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  // A negative `fd` leaves only the stop descriptor to poll, which makes this a sleep that a stop
  // cuts short.
  const nfds_t count = fd >= 0 ? 2 : 1;
  while (true) {
    int ms = -1;
    if (timeout) {
      // Rounded up, because 0.4 ms left would otherwise become a poll of 0 ms and report the
      // time-out too early.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = static_cast<int>(std::clamp<std::int64_t>(left, 0, 1 << 30));
    }
    const int ready = ::poll(items, count, ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // The stop wins when both are ready. Its descriptor is polled here but not read, so the one
    // signal stays visible to every monitor and to later waits.
    if (items[0].revents != 0) return false;
    return count == 2 && items[1].revents != 0;
  }
}

void signal_fd(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

// The timer of the list's waits. Only the registry's stop destroys the timer, never one of its
// own callbacks (they hold this slot, not the registry).
class WaitTimer {
 public:
  std::optional<std::uint64_t> after(Clock::duration delay, std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (stopped_) return std::nullopt;
    if (!timer_) timer_ = std::make_unique<runtime::Timer>();
    return timer_->after(delay, std::move(callback));
  }
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (timer_) timer_->cancel(id);
  }
  void stop() {
    // Moved out under the lock but destroyed after it: a running callback may be waiting for
    // `mutex_` in `after` or `cancel`, and joining it with the lock held would deadlock.
    std::unique_ptr<runtime::Timer> timer;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      timer = std::move(timer_);
    }
    timer.reset();  // joins the timer thread; a callback under way finds the timer stopped
  }

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<runtime::Timer> timer_;
};

struct MonitorContext {
  SocketFinder finder;
  MonitorTimings timings;
  fd::UniqueFd stop_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> stopping{false};
  //! Given: the list's waits run on it. None: on the steady clock and `timer`.
  std::optional<ListClock> clock;
  WaitTimer timer;
};

// The tables of one connection; a reconnect starts with empty ones. `pages` is keyed by a pair
// whose first part is the application identifier.
struct WebKitDiscoveryMonitor::Connection {
  std::string socket_path;
  std::unique_ptr<UnixStream> stream;
  std::string id;
  Clock::time_point next_refresh;
  ApplicationTable applications;
  std::set<std::string> listing_requested;
  PageTable pages;
};

std::string no_socket_warning(std::string_view udid) {
  return fmt::format(
      "No WebKit Remote Inspector socket was found for simulator {}. Boot the simulator and open an inspectable "
      "Safari page or WKWebView.",
      udid);
}

WebKitTargetDiscovery no_socket_discovery(std::string_view udid) {
  return WebKitTargetDiscovery{std::string(udid), std::nullopt, {}, {no_socket_warning(udid)}};
}

// --- the monitor ---------------------------------------------------------------------------

WebKitDiscoveryMonitor::WebKitDiscoveryMonitor(std::string udid, std::shared_ptr<MonitorContext> context)
    : udid_(std::move(udid)), context_(std::move(context)) {}

WebKitDiscoveryMonitor::~WebKitDiscoveryMonitor() { shut_down(); }

void WebKitDiscoveryMonitor::ensure_started() {
  std::thread ended;
  {
    std::lock_guard lock(run_mutex_);
    // Noted even when the thread runs, since this postpones its idle end. `should_end` decides
    // under the same lock, so a request either keeps the thread alive or finds `running_` false
    // and starts a new one.
    last_request_ = Clock::now();
    // The registry's stop sets the flag before `shut_down` takes this lock, so a thread is either
    // started in time to be joined there or not started at all.
    if (running_ || context_->stopping.load()) return;
    // A thread that ended idle has nothing left to do but return.
    ended = std::move(thread_);
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  // Joined outside the lock. The old handle had to be moved out first, because assigning to a
  // joinable `std::thread` terminates the process.
  if (ended.joinable()) ended.join();
}

bool WebKitDiscoveryMonitor::running() const {
  std::lock_guard lock(run_mutex_);
  return running_;
}

bool WebKitDiscoveryMonitor::stopping() const { return context_->stopping.load(); }

WebKitDiscoveryMonitor::Snapshot WebKitDiscoveryMonitor::snapshot() const {
  std::shared_lock lock(state_mutex_);
  // Publishers raise the generation while they hold this lock exclusively, so the number belongs
  // to exactly the state copied with it.
  return Snapshot{state_, generation_.load()};
}

WebKitTargetDiscovery WebKitDiscoveryMonitor::discovery(std::optional<std::string_view> origin) const {
  return discovery_from_state(udid_, snapshot().state, origin);
}

std::uint64_t WebKitDiscoveryMonitor::notify_after(std::uint64_t generation, std::function<void()> wake) {
  {
    // Publishers raise the generation before `changed` takes this lock, so a change is either seen
    // by the comparison below or finds the waker in the map. With a snapshot at 7 and a publish to
    // 8 in between, the waker runs at once.
    std::lock_guard lock(wakers_mutex_);
    // After the stop's last wake-up nobody would wake a new waiter: it runs at once.
    if (generation_.load() == generation && !context_->stopping.load()) {
      const std::uint64_t id = next_waker_++;
      wakers_.emplace(id, std::move(wake));
      return id;
    }
  }
  // Called without the lock, as the waker may register again from inside the call. The 0 returned
  // is no real id, since ids start at 1, so cancelling it does nothing.
  wake();
  return 0;
}

void WebKitDiscoveryMonitor::cancel_notify(std::uint64_t id) {
  std::lock_guard lock(wakers_mutex_);
  wakers_.erase(id);
}

Clock::time_point WebKitDiscoveryMonitor::now() const { return context_->clock ? context_->clock->now() : Clock::now(); }

std::optional<std::uint64_t> WebKitDiscoveryMonitor::after(Clock::duration delay, std::function<void()> callback) {
  if (context_->stopping.load()) return std::nullopt;
  if (context_->clock) return context_->clock->at(runtime::saturating_add(now(), delay), std::move(callback));
  return context_->timer.after(delay, std::move(callback));
}

void WebKitDiscoveryMonitor::cancel_after(std::uint64_t id) {
  if (context_->clock) return context_->clock->cancel(id);
  context_->timer.cancel(id);
}

void WebKitDiscoveryMonitor::changed() {
  std::map<std::uint64_t, std::function<void()>> woken;
  {
    std::lock_guard lock(wakers_mutex_);
    // Emptying the map first makes each waker run at most once; one that registers again during
    // the loop waits for the next change.
    woken.swap(wakers_);
  }
  for (auto& [id, wake] : woken) wake();
}

void WebKitDiscoveryMonitor::publish_listing(const std::string& socket_path, const ApplicationTable& applications,
                                             const PageTable& pages) {
  {
    std::unique_lock lock(state_mutex_);
    state_.socket_path = socket_path;
    state_.applications = applications;
    state_.pages = pages;
    state_.warnings.clear();
    generation_.fetch_add(1);
  }
  changed();
}

void WebKitDiscoveryMonitor::set_socket_state(std::vector<std::string> warnings, std::optional<std::string> socket_path) {
  {
    std::unique_lock lock(state_mutex_);
    // Losing the socket drops the listing, while a new path leaves the previous applications and
    // pages standing until the connection publishes its own.
    if (!socket_path) {
      state_.applications.clear();
      state_.pages.clear();
    }
    state_.socket_path = std::move(socket_path);
    state_.warnings = std::move(warnings);
    generation_.fetch_add(1);
  }
  changed();
}

bool WebKitDiscoveryMonitor::idle() const {
  std::lock_guard lock(run_mutex_);
  return Clock::now() - last_request_ >= context_->timings.idle_limit;
}

bool WebKitDiscoveryMonitor::should_end() {
  {
    std::lock_guard lock(run_mutex_);
    // After a stop the published state stays, so waiters still get the last listing. Otherwise the
    // idle limit decides: with the default, the run goes on 59999 ms after the last request and
    // ends at 60000.
    if (!context_->stopping.load()) {
      if (Clock::now() - last_request_ < context_->timings.idle_limit) return false;
      // Forgotten under the run lock, so a thread started after this one never sees it.
      std::unique_lock state(state_mutex_);
      state_ = {};
      generation_.fetch_add(1);
    }
    running_ = false;
  }
  changed();
  return true;
}

bool WebKitDiscoveryMonitor::pause(std::chrono::milliseconds delay) {
  (void)wait_readable(-1, context_->stop_fd.get(), delay);
  return !context_->stopping.load();
}

// Three outcomes are kept apart: an empty outer optional means the wait ended without a result, as
// on a stop; an error means the search failed; an empty inner optional means it found no socket.
std::optional<error::AppResult<std::optional<std::string>>> WebKitDiscoveryMonitor::find_socket() {
  struct Search {
    std::mutex mutex;
    std::optional<error::AppResult<std::optional<std::string>>> found;
    fd::UniqueFd ready{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  };
  // Shared with the callback, which may run after this method has returned on a stop and still
  // needs the mutex and the eventfd. If it runs before the wait begins, the eventfd is already
  // readable and the wait ends at once.
  auto search = std::make_shared<Search>();
  context_->finder(udid_, [search](error::AppResult<std::optional<std::string>> found) {
    std::lock_guard lock(search->mutex);
    search->found.emplace(std::move(found));
    signal_fd(search->ready.get());
  });
  // A stop does not wait for the tools: their run ends by itself, killed at its time-out.
  if (!wait_readable(search->ready.get(), context_->stop_fd.get(), std::nullopt)) return std::nullopt;
  std::lock_guard lock(search->mutex);
  return std::move(search->found);
}

void WebKitDiscoveryMonitor::run() {
  while (!should_end()) {
    auto found = find_socket();
    if (!found) continue;
    if (!found->ok()) {
      set_socket_state({found->error().message()}, std::nullopt);
    } else if (!found->value()) {
      set_socket_state({no_socket_warning(udid_)}, std::nullopt);
    } else {
      const std::string path = *found->value();
      set_socket_state({}, path);
      if (auto ended = run_connection(path))
        logging::debug(kLogTarget, "WebKit discovery connection ended for {}: {}", udid_, ended->message());
    }
    if (!idle()) pause(context_->timings.retry_delay);
  }
}

std::optional<error::AppError> WebKitDiscoveryMonitor::run_connection(const std::string& socket_path) {
  const auto& timings = context_->timings;
  const int stop_fd = context_->stop_fd.get();
  // A failure caused by the stop ends the monitor quietly.
  auto ended = [this](error::AppError error) -> std::optional<error::AppError> {
    if (context_->stopping.load()) return std::nullopt;
    return error;
  };
  auto stream = UnixStream::connect(socket_path, timings.connect_timeout, stop_fd);
  if (!stream.ok()) return ended(std::move(stream).error());
  Connection connection{socket_path, std::move(*stream), new_remote_inspector_id(), {}, {}, {}, {}};
  connection.stream->set_cancel_fd(stop_fd);
  UnixStream& daemon = *connection.stream;

  if (auto sent = send_rpc(daemon, report_identifier_request(connection.id)); !sent.ok())
    return ended(std::move(sent).error());
  if (!pause(timings.identifier_pause)) return std::nullopt;
  if (auto sent = send_get_connected_applications(daemon, connection.id); !sent.ok()) return ended(std::move(sent).error());
  connection.next_refresh = Clock::now() + timings.refresh_interval;

  FrameDecoder decoder;
  while (true) {
    if (context_->stopping.load() || idle()) return std::nullopt;
    auto packet = read_packet_within(daemon, decoder, timings.read_wait);
    if (!packet) {
      if (context_->stopping.load()) return std::nullopt;
      // A refresh goes out only after an empty wait that ends past the due time. With the
      // defaults, a quiet daemon gives empty waits of 500 ms, so one ending about 1000 ms after
      // the last request sends it; a steady flow of packets puts it off.
      if (Clock::now() < connection.next_refresh) continue;
      if (auto sent = send_get_connected_applications(daemon, connection.id); !sent.ok())
        return ended(std::move(sent).error());
      // These requests bypass `listing_requested`, which only guards the first one for an
      // application; here the pages of known applications are asked for again.
      for (const auto& [id, application] : connection.applications) {
        if (auto sent = send_forward_get_listing(daemon, connection.id, id); !sent.ok())
          return ended(std::move(sent).error());
      }
      connection.next_refresh = Clock::now() + timings.refresh_interval;
      continue;
    }
    // A failed read ends the connection, whereas a packet that does not parse as a message is only
    // skipped.
    if (!packet->ok()) return ended(std::move(*packet).error());
    auto message = parse_rpc_message(**packet);
    if (!message.ok()) {
      logging::debug(kLogTarget, "Ignoring malformed WebKit discovery packet: {}", message.error().message());
      continue;
    }
    logging::debug(kLogTarget, "Received WebKit discovery selector selector={}", message->selector);
    if (auto failed = handle(connection, *message)) return ended(std::move(*failed));
  }
}

// Applies one daemon message to the connection's tables, which are then published whole. Only a
// failed send returns an error and so ends the connection; unknown selectors and messages without
// a usable identifier are passed over.
std::optional<error::AppError> WebKitDiscoveryMonitor::handle(Connection& connection, const RpcMessage& message) {
  UnixStream& daemon = *connection.stream;
  plist_t argument = message.argument.get();
  const std::string& selector = message.selector;
  // Sends a listing request the first time an application is seen on this connection.
  auto request_listing = [&](const std::string& id) -> std::optional<error::AppError> {
    if (!connection.listing_requested.insert(id).second) return std::nullopt;
    if (auto sent = send_forward_get_listing(daemon, connection.id, id); !sent.ok()) return std::move(sent).error();
    return std::nullopt;
  };
  auto publish = [&] { publish_listing(connection.socket_path, connection.applications, connection.pages); };

  if (selector == "_rpc_reportSetup:") {
    if (auto sent = send_get_connected_applications(daemon, connection.id); !sent.ok()) return std::move(sent).error();
  } else if (selector == "_rpc_reportConnectedApplicationList:") {
    auto listed = parse_application_list(argument);
    // The list is taken as complete, so whatever it leaves out is forgotten. With A and B known
    // and B and C listed, A loses its entry, pages and request mark, C is asked for its pages, and
    // B is just replaced.
    std::set<std::string> ids;
    for (const auto& application : listed) ids.insert(application.identifier);
    std::erase_if(connection.applications, [&](const auto& item) { return !ids.contains(item.first); });
    std::erase_if(connection.pages, [&](const auto& item) { return !ids.contains(item.first.first); });
    std::erase_if(connection.listing_requested, [&](const std::string& id) { return !ids.contains(id); });
    for (auto& application : listed) {
      if (auto failed = request_listing(application.identifier)) return failed;
      const std::string id = application.identifier;
      connection.applications.insert_or_assign(id, std::move(application));
    }
    publish();
  } else if (selector == "_rpc_applicationConnected:") {
    auto application = parse_application(argument);
    if (!application) return std::nullopt;
    if (auto failed = request_listing(application->identifier)) return failed;
    const std::string id = application->identifier;
    connection.applications.insert_or_assign(id, std::move(*application));
    publish();
  } else if (selector == "_rpc_applicationUpdated:") {
    const auto id = string_value(argument, "WIRApplicationIdentifierKey");
    if (!id) return std::nullopt;
    if (auto failed = request_listing(*id)) return failed;
    // An update may carry only some fields: absent ones keep their value, and an application not
    // seen before gets an entry holding its identifier first.
    auto [entry, added] = connection.applications.try_emplace(*id);
    WebKitApplication& application = entry->second;
    if (added) application.identifier = *id;
    if (auto name = string_value(argument, "WIRApplicationNameKey")) application.name = std::move(name);
    if (auto bundle = string_value(argument, "WIRApplicationBundleIdentifierKey"))
      application.bundle_identifier = std::move(bundle);
    if (auto active = unsigned_integer_value(argument, "WIRIsApplicationActiveKey")) application.active = *active != 0;
    if (auto proxy = boolean_value(argument, "WIRIsApplicationProxyKey")) application.proxy = *proxy;
    publish();
  } else if (selector == "_rpc_applicationSentListing:") {
    apply_page_listing(connection.pages, argument);
    publish();
  } else if (selector == "_rpc_applicationDisconnected:") {
    const auto application = parse_application(argument);
    if (!application) return std::nullopt;
    const std::string& id = application->identifier;
    connection.applications.erase(id);
    // With the mark left in place, the application would not be asked for its pages when it
    // connects again.
    connection.listing_requested.erase(id);
    std::erase_if(connection.pages, [&](const auto& item) { return item.first.first == id; });
    publish();
  } else if (selector == "_rpc_reportCurrentState:" || selector == "_rpc_reportConnectedDriverList:") {
    // Nothing to follow here.
  } else {
    logging::debug(kLogTarget, "Ignoring WebKit inspector discovery selector {}.", selector);
  }
  return std::nullopt;
}

void WebKitDiscoveryMonitor::shut_down() {
  changed();
  std::thread thread;
  {
    // The handle is taken out under the lock but joined after it: the thread locks `run_mutex_` in
    // `should_end` and `idle`, and could not finish otherwise. A later call finds no thread to
    // join.
    std::lock_guard lock(run_mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

// --- the registry --------------------------------------------------------------------------

std::shared_ptr<DiscoveryMonitors> DiscoveryMonitors::create(SocketFinder finder, MonitorTimings timings,
                                                             std::optional<ListClock> clock) {
  auto context = std::make_shared<MonitorContext>();
  context->finder = std::move(finder);
  context->timings = timings;
  context->clock = std::move(clock);
  return std::shared_ptr<DiscoveryMonitors>(new DiscoveryMonitors(std::move(context)));
}

DiscoveryMonitors::DiscoveryMonitors(std::shared_ptr<MonitorContext> context) : context_(std::move(context)) {}

DiscoveryMonitors::~DiscoveryMonitors() { stop(); }

std::shared_ptr<WebKitDiscoveryMonitor> DiscoveryMonitors::monitor(const std::string& udid) {
  std::lock_guard lock(mutex_);
  auto& slot = monitors_[udid];
  if (!slot) slot = std::make_shared<WebKitDiscoveryMonitor>(udid, context_);
  return slot;
}

bool DiscoveryMonitors::stopping() const { return context_->stopping.load(); }

void DiscoveryMonitors::stop() {
  // Flag first, signal second: a thread woken by the descriptor must already see `stopping`, or it
  // would carry on.
  if (!context_->stopping.exchange(true)) signal_fd(context_->stop_fd.get());
  std::vector<std::shared_ptr<WebKitDiscoveryMonitor>> monitors;
  {
    std::lock_guard lock(mutex_);
    // Copied so that `mutex_` is free while waiters run and threads are joined; a waiter's
    // callback may call back into this registry.
    for (const auto& [udid, monitor] : monitors_) monitors.push_back(monitor);
  }
  for (const auto& monitor : monitors) monitor->shut_down();
  // The timer goes last, when the wake-ups above have already given the registered waits their
  // final check.
  context_->timer.stop();
}

std::size_t DiscoveryMonitors::running_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(monitors_.begin(), monitors_.end(), [](const auto& item) { return item.second->running(); }));
}

// --- the list's wait -----------------------------------------------------------------------

namespace {

// One list request, shared by the callbacks of its rounds. The deadline is fixed at the start, and
// `done` is called once, by the check that ends the wait.
struct TargetWait {
  std::shared_ptr<WebKitDiscoveryMonitor> monitor;
  std::optional<std::string> origin;
  Clock::time_point deadline;
  DiscoveryDone done;
};

// One re-check: the first of a publish and the time limit wins.
struct WaitRound {
  std::atomic<bool> settled{false};
  std::atomic<std::uint64_t> timer_id{0};
  std::atomic<std::uint64_t> notify_id{0};
};

// Answers the request if it can, else arms a round with both a timer and a waker; whichever claims
// `settled` first cancels the other and runs this again.
void check(const std::shared_ptr<TargetWait>& wait) {
  auto snapshot = wait->monitor->snapshot();
  auto discovery = discovery_from_state(wait->monitor->udid(), std::move(snapshot.state),
                                        wait->origin ? std::optional<std::string_view>(*wait->origin) : std::nullopt);
  const auto now = wait->monitor->now();
  if (!discovery.targets.empty() || now >= wait->deadline || wait->monitor->stopping())
    return wait->done(std::move(discovery));
  auto round = std::make_shared<WaitRound>();
  // The delay is cut at the deadline: with 2200 ms and no publish, eight rounds of 250 ms reach
  // 2000 and the ninth lasts 200.
  const auto timer = wait->monitor->after(std::min<Clock::duration>(kTargetRecheck, wait->deadline - now), [wait, round] {
    if (round->settled.exchange(true)) return;
    // The id may still be 0 when the timer fires early; nothing is cancelled then, and the
    // leftover waker later finds the round settled.
    wait->monitor->cancel_notify(round->notify_id.load());
    check(wait);
  });
  if (!timer) return wait->done(std::move(discovery));
  // Stored before the waker is registered, because `notify_after` may run it at once and it needs
  // this id.
  round->timer_id = *timer;
  round->notify_id = wait->monitor->notify_after(snapshot.generation, [wait, round] {
    if (round->settled.exchange(true)) return;
    wait->monitor->cancel_after(round->timer_id.load());
    check(wait);
  });
}

}  // namespace

void discover_targets(DiscoveryMonitors& monitors, const std::string& udid, std::optional<std::string> origin,
                      DiscoveryDone done) {
  auto monitor = monitors.monitor(udid);
  monitor->ensure_started();
  check(std::make_shared<TargetWait>(
      TargetWait{monitor, std::move(origin), monitor->now() + kFirstTargetWait, std::move(done)}));
}

}  // namespace kelmora::webkit

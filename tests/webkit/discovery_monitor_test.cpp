// The discovery monitors against a stand-in daemon on a Unix socket: what a connection sends
// and when, how each selector changes the published state, the socket search's warnings, the
// end of a connection and the retry, one monitor per UDID, the idle end and the stop.
#include "webkit/discovery_monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <re2/re2.h>
#include <thread>

#include "fake_daemon.hpp"
#include "plist_fixture.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::webkit {
namespace {

using namespace std::chrono_literals;
using namespace fixture;
using Clock = std::chrono::steady_clock;
using Found = error::AppResult<std::optional<std::string>>;

constexpr std::string_view kUdid = "0F4D2A3C-1111-4222-8333-444455556666";

std::string app_entry(const std::string& id, const std::string& extra = "") {
  return key(id, sub(key("WIRApplicationIdentifierKey", str(id)) + extra));
}

Plist application_list(const std::string& entries) { return dict(key("WIRApplicationDictionaryKey", sub(entries))); }

std::string page_entry(std::uint64_t id, const std::string& title, const std::string& url) {
  return key(std::to_string(id), sub(key("WIRPageIdentifierKey", integer(std::to_string(id))) + key("WIRTitleKey", str(title)) +
                                     key("WIRURLKey", str(url))));
}

Plist listing(const std::string& app, const std::string& pages) {
  return dict(key("WIRApplicationIdentifierKey", str(app)) + key("WIRListingKey", sub(pages)));
}

Plist application(const std::string& id, const std::string& extra = "") {
  return dict(key("WIRApplicationIdentifierKey", str(id)) + extra);
}

const WebKitApplication* find(const WebKitDiscoveryState& state, const std::string& id) {
  const auto it = state.applications.find(id);
  return it == state.applications.end() ? nullptr : &it->second;
}

// A list clock the test moves by hand: what falls due runs on the moving thread.
class ManualListClock {
 public:
  ListClock clock() {
    return ListClock{
        [this] {
          std::lock_guard lock(mutex_);
          return now_;
        },
        [this](ListClock::TimePoint when, std::function<void()> callback) -> std::optional<std::uint64_t> {
          std::lock_guard lock(mutex_);
          const auto id = next_id_++;
          due_.emplace(id, std::make_pair(when, std::move(callback)));
          return id;
        },
        [this](std::uint64_t id) {
          std::lock_guard lock(mutex_);
          due_.erase(id);
        },
    };
  }
  //! Moves the time on and runs what is due by then (not what those callbacks schedule anew).
  void advance(Clock::duration by) {
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->second.first > now_) {
          ++it;
          continue;
        }
        ready.push_back(std::move(it->second.second));
        it = due_.erase(it);
      }
    }
    for (auto& callback : ready) callback();
  }

 private:
  std::mutex mutex_;
  ListClock::TimePoint now_ = ListClock::TimePoint{} + 1h;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::pair<ListClock::TimePoint, std::function<void()>>> due_;
};

class DiscoveryMonitorTest : public ::testing::Test {
 protected:
  using Requests = std::vector<FakeDaemon::Request>;

  void start(MonitorTimings timings = {}, std::optional<ListClock> clock = std::nullopt) {
    monitors_ = DiscoveryMonitors::create(
        [this](std::string udid, SocketDone done) {
          EXPECT_EQ(udid, kUdid);
          Found answer = std::optional<std::string>();
          {
            std::lock_guard lock(mutex_);
            search_times_.push_back(Clock::now());
            search_threads_.push_back(std::this_thread::get_id());
            answer = found_;
          }
          done(std::move(answer));
        },
        timings, std::move(clock));
  }

  //! With no socket found, a monitor on `clock` and one list request waiting on it: its answer.
  std::future<WebKitTargetDiscovery> list_without_sockets(ManualListClock& clock) {
    answer_searches_with(std::optional<std::string>());
    start({}, clock.clock());
    auto answer = std::make_shared<std::promise<WebKitTargetDiscovery>>();
    discover_targets(*monitors_, std::string(kUdid), std::nullopt,
                     [answer](WebKitTargetDiscovery discovery) { answer->set_value(std::move(discovery)); });
    return answer->get_future();
  }

  void answer_searches_with(Found found) {
    std::lock_guard lock(mutex_);
    found_ = std::move(found);
  }
  std::vector<Clock::time_point> search_times() {
    std::lock_guard lock(mutex_);
    return search_times_;
  }
  //! The thread of each search, in order.
  std::vector<std::thread::id> search_threads() {
    std::lock_guard lock(mutex_);
    return search_threads_;
  }

  std::shared_ptr<WebKitDiscoveryMonitor> monitor() { return monitors_->monitor(std::string(kUdid)); }

  //! The list answer, and whether it came before `discover_targets` returned.
  std::pair<WebKitTargetDiscovery, bool> list(std::optional<std::string> origin = std::nullopt) {
    std::promise<WebKitTargetDiscovery> answer;
    std::atomic<bool> returned{false};
    std::atomic<bool> at_once{false};
    discover_targets(*monitors_, std::string(kUdid), std::move(origin), [&](WebKitTargetDiscovery discovery) {
      at_once = !returned.load();
      answer.set_value(std::move(discovery));
    });
    returned = true;
    auto got = answer.get_future().get();
    return {std::move(got), at_once.load()};
  }

  //! Waits for a published state that satisfies `done`; fails after 15 s.
  WebKitDiscoveryMonitor::Snapshot wait_state(const std::function<bool(const WebKitDiscoveryState&)>& done) {
    auto watched = monitor();
    const auto deadline = Clock::now() + 15s;
    while (true) {
      auto snapshot = watched->snapshot();
      if (done(snapshot.state)) return snapshot;
      std::promise<void> changed;
      auto future = changed.get_future();
      auto fired = std::make_shared<std::atomic<bool>>(false);
      const auto id = watched->notify_after(snapshot.generation, [fired, promise = std::make_shared<std::promise<void>>(
                                                                             std::move(changed))] {
        if (!fired->exchange(true)) promise->set_value();
      });
      if (future.wait_until(deadline) != std::future_status::ready) {
        watched->cancel_notify(id);
        ADD_FAILURE() << "state not reached";
        return watched->snapshot();
      }
    }
  }

  void wait_requests(const std::function<bool(const Requests&)>& done) {
    ASSERT_TRUE(daemon_.wait([&](const Requests& requests, int, int) { return done(requests); }))
        << "requests seen: " << daemon_.requests().size();
  }

  kelmora::testing::TempDir dir_;
  FakeDaemon daemon_{dir_.path() / "com.apple.webinspectord_sim.socket"};
  std::mutex mutex_;
  Found found_ = std::optional<std::string>(daemon_.path().string());
  std::vector<Clock::time_point> search_times_;
  std::vector<std::thread::id> search_threads_;
  std::shared_ptr<DiscoveryMonitors> monitors_;
};

// Answers like a daemon with Safari showing one page and an app without pages.
void answer_as_daemon(FakeDaemon& daemon, const FakeDaemon::Request& request) {
  if (request.selector == "_rpc_reportIdentifier:") {
    daemon.send("_rpc_reportSetup:", dict(""));
  } else if (request.selector == "_rpc_getConnectedApplications:") {
    daemon.send("_rpc_reportConnectedApplicationList:",
                application_list(app_entry("PID:1", key("WIRApplicationNameKey", str("Safari")) +
                                                        key("WIRIsApplicationActiveKey", integer("1"))) +
                                 app_entry("PID:2", key("WIRApplicationNameKey", str("Mail")))));
  } else if (request.selector == "_rpc_forwardGetListing:" && request.application == "PID:1") {
    daemon.send("_rpc_applicationSentListing:", listing("PID:1", page_entry(1, "Home", "https://a.test/")));
  } else if (request.selector == "_rpc_forwardGetListing:") {
    daemon.send("_rpc_applicationSentListing:", listing(*request.application, ""));
  }
}

TEST_F(DiscoveryMonitorTest, FollowsTheDaemonAndAnswersWithItsTargets) {
  daemon_.set_answer(answer_as_daemon);
  start();
  auto [discovery, at_once] = list("http://h:1");
  ASSERT_EQ(discovery.targets.size(), 1u);
  const auto& target = discovery.targets[0];
  EXPECT_EQ(target.app_name, "Safari");
  EXPECT_TRUE(target.app_active);
  EXPECT_EQ(target.kind, "safari-page");
  EXPECT_EQ(target.inspector_url, "/webkit-inspector-ui/Main.html?ws=h:1" + target.web_socket_url);
  EXPECT_EQ(discovery.socket_path, daemon_.path().string());
  EXPECT_TRUE(discovery.warnings.empty());
  EXPECT_EQ(discovery.udid, kUdid);

  // With targets published, the next answer comes without waiting.
  auto [again, again_at_once] = list();
  EXPECT_TRUE(again_at_once);
  EXPECT_EQ(again.targets.size(), 1u);

  // The identifier first, the applications 200 ms later, then the reportSetup's request; each
  // application's listing once, until a refresh asks again.
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:", "PID:2") >= 1; });
  const auto requests = daemon_.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].selector, "_rpc_reportIdentifier:");
  ASSERT_TRUE(requests[0].connection_id);
  EXPECT_TRUE(RE2::FullMatch(*requests[0].connection_id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(requests[1].selector, "_rpc_getConnectedApplications:");
  // The search came before the connection: the pause after the identifier lies in between.
  EXPECT_GE(requests[1].at - search_times().front(), 200ms);
  Requests before_refresh;
  int application_requests = 0;
  for (const auto& request : requests) {
    EXPECT_EQ(request.connection_id, requests[0].connection_id) << request.selector;
    if (request.selector == "_rpc_getConnectedApplications:" && ++application_requests > 2) break;
    before_refresh.push_back(request);
  }
  EXPECT_EQ(FakeDaemon::count(before_refresh, "_rpc_forwardGetListing:", "PID:1"), 1u);
  EXPECT_EQ(FakeDaemon::count(before_refresh, "_rpc_forwardGetListing:", "PID:2"), 1u);
}

TEST_F(DiscoveryMonitorTest, EachSelectorChangesThePublishedState) {
  MonitorTimings timings;
  timings.refresh_interval = std::chrono::hours(1);  // no refresh requests in between
  start(timings);
  monitor()->ensure_started();
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_getConnectedApplications:") == 1; });
  auto listings = [&](const std::string& app) { return FakeDaemon::count(daemon_.requests(), "_rpc_forwardGetListing:", app); };

  daemon_.send("_rpc_reportConnectedApplicationList:",
               application_list(app_entry("A", key("WIRApplicationNameKey", str("a")) + key("WIRIsApplicationActiveKey", integer("1"))) +
                                app_entry("B")));
  daemon_.send("_rpc_applicationSentListing:", listing("A", page_entry(1, "one", "https://1/") + page_entry(2, "two", "https://2/")));
  daemon_.send("_rpc_applicationSentListing:", listing("B", page_entry(1, "b", "https://b/")));
  auto state = wait_state([](const auto& s) { return s.pages.size() == 3; }).state;
  EXPECT_EQ(state.applications.size(), 2u);
  EXPECT_EQ(state.socket_path, daemon_.path().string());
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:") == 2; });

  // A list without A drops A, its pages and its listing mark: when A is back it is asked again.
  daemon_.send("_rpc_reportConnectedApplicationList:", application_list(app_entry("B")));
  state = wait_state([](const auto& s) { return !s.applications.contains("A"); }).state;
  EXPECT_EQ(state.pages.size(), 1u);
  daemon_.send("_rpc_reportConnectedApplicationList:",
               application_list(app_entry("A", key("WIRApplicationNameKey", str("a")) + key("WIRIsApplicationActiveKey", integer("1"))) +
                                app_entry("B")));
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:", "A") == 2; });
  EXPECT_EQ(listings("B"), 1u);

  // A connected application replaces the whole entry; a second one sends no listing request.
  daemon_.send("_rpc_applicationConnected:", application("A", key("WIRIsApplicationProxyKey", kTrue)));
  state = wait_state([](const auto& s) { return find(s, "A") && find(s, "A")->proxy; }).state;
  EXPECT_EQ(state.applications.at("A"), (WebKitApplication{"A", std::nullopt, std::nullopt, false, true}));

  // An update changes only what it carries; active 0 clears, -1 and a boolean leave it.
  daemon_.send("_rpc_applicationUpdated:", application("A", key("WIRApplicationNameKey", str("A2")) +
                                                                 key("WIRIsApplicationActiveKey", integer("3"))));
  state = wait_state([](const auto& s) { return find(s, "A")->name == "A2"; }).state;
  EXPECT_EQ(state.applications.at("A"), (WebKitApplication{"A", "A2", std::nullopt, true, true}));
  daemon_.send("_rpc_applicationUpdated:", application("A", key("WIRIsApplicationActiveKey", integer("-1"))));
  daemon_.send("_rpc_applicationUpdated:", application("A", key("WIRIsApplicationActiveKey", kFalse)));
  daemon_.send("_rpc_applicationUpdated:", application("A", key("WIRApplicationBundleIdentifierKey", str("com.a"))));
  state = wait_state([](const auto& s) { return find(s, "A")->bundle_identifier.has_value(); }).state;
  EXPECT_TRUE(state.applications.at("A").active);
  daemon_.send("_rpc_applicationUpdated:", application("A", key("WIRIsApplicationActiveKey", integer("0"))));
  state = wait_state([](const auto& s) { return !find(s, "A")->active; }).state;
  EXPECT_EQ(listings("A"), 2u);

  // An update for an unknown application adds it and asks for its listing once.
  daemon_.send("_rpc_applicationUpdated:", application("C"));
  state = wait_state([](const auto& s) { return s.applications.contains("C"); }).state;
  EXPECT_EQ(state.applications.at("C"), (WebKitApplication{"C", {}, {}, false, false}));
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:", "C") == 1; });

  // Messages without an identifier, the silent selectors, unknown ones and a malformed packet
  // publish nothing; the connection stays, and the next listing (for an application the table
  // does not know) is the only change.
  const auto before = monitor()->snapshot().generation;
  daemon_.send("_rpc_applicationDisconnected:", dict(key("WIRApplicationNameKey", str("A2"))));
  daemon_.send("_rpc_applicationConnected:", dict(""));
  daemon_.send("_rpc_applicationUpdated:", dict(key("WIRApplicationIdentifierKey", str(""))));
  daemon_.send("_rpc_reportCurrentState:", dict(""));
  daemon_.send("_rpc_reportConnectedDriverList:", dict(""));
  daemon_.send("_rpc_applicationSentData:", dict(key("WIRDestinationKey", str("x"))));
  {
    // A well-framed body whose top level is an array.
    Plist array(plist_new_array());
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(array.get(), &bin, &length);
    Bytes frame{0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    frame.insert(frame.end(), bin, bin + length);
    plist_to_bin_free(bin);
    daemon_.send_raw(frame);
  }
  daemon_.send("_rpc_applicationSentListing:", listing("Z", page_entry(4, "z", "https://z/")));
  state = wait_state([](const auto& s) { return s.pages.contains({"Z", 4}); }).state;
  EXPECT_EQ(monitor()->snapshot().generation, before + 1);
  EXPECT_FALSE(state.applications.contains("Z"));
  const auto targets = monitor()->discovery(std::nullopt).targets;
  const auto z = std::find_if(targets.begin(), targets.end(), [](const auto& t) { return t.app_id == "Z"; });
  ASSERT_NE(z, targets.end());
  EXPECT_EQ(z->app_name, std::nullopt);
  EXPECT_EQ(z->kind, "app-web-content");

  // A disconnect drops the application, its pages and its mark.
  daemon_.send("_rpc_applicationSentListing:", listing("A", page_entry(1, "one", "https://1/")));
  wait_state([](const auto& s) { return s.pages.contains({"A", 1}); });
  daemon_.send("_rpc_applicationDisconnected:", application("A"));
  state = wait_state([](const auto& s) { return !s.applications.contains("A"); }).state;
  EXPECT_FALSE(state.pages.contains({"A", 1}));
  daemon_.send("_rpc_applicationConnected:", application("A"));
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:", "A") == 3; });
  EXPECT_EQ(daemon_.accepted(), 1);
  EXPECT_EQ(daemon_.closed(), 0);
}

TEST_F(DiscoveryMonitorTest, RefreshesOnlyWhenAWaitRunsOutEmpty) {
  daemon_.set_answer([](FakeDaemon& daemon, const FakeDaemon::Request& request) {
    if (request.selector == "_rpc_getConnectedApplications:")
      daemon.send("_rpc_reportConnectedApplicationList:", application_list(app_entry("A")));
  });
  MonitorTimings timings;
  // Far more than the packets' spacing, so that no stall of a loaded machine lets a wait run out.
  timings.read_wait = 3s;
  timings.refresh_interval = 10ms;
  start(timings);
  monitor()->ensure_started();
  wait_requests([](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:", "A") == 1; });

  // Packets every 50 ms keep every wait short of its 3 s: no refresh however long it goes. The
  // pause is the daemon's pace, not a wait for the monitor.
  const auto asked = FakeDaemon::count(daemon_.requests(), "_rpc_getConnectedApplications:");
  // Each packet's time is taken before it is sent: the monitor's wait after the last one cannot
  // begin before it (a time taken after the send can follow the monitor's read).
  Clock::time_point last_packet;
  for (int i = 0; i < 20; ++i) {
    last_packet = Clock::now();
    daemon_.send("_rpc_reportCurrentState:", dict(""));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(FakeDaemon::count(daemon_.requests(), "_rpc_getConnectedApplications:"), asked);

  // Once the daemon is quiet, a wait runs out and the refresh asks for everything again.
  wait_requests([&](const Requests& r) { return FakeDaemon::count(r, "_rpc_forwardGetListing:", "A") == 2; });
  const auto requests = daemon_.requests();
  const auto refresh = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.selector == "_rpc_getConnectedApplications:" && r.at > last_packet;
  });
  ASSERT_NE(refresh, requests.end());
  EXPECT_GE(refresh->at - last_packet, 3s);
}

TEST_F(DiscoveryMonitorTest, SearchesWithoutASocketWarnAndRepeat) {
  answer_searches_with(std::optional<std::string>());
  start();
  const auto began = Clock::now();
  auto [discovery, at_once] = list();
  // The first answer waits the whole time for a target that never comes.
  EXPECT_GE(Clock::now() - began, kFirstTargetWait);
  EXPECT_TRUE(discovery.targets.empty());
  EXPECT_EQ(discovery.socket_path, std::nullopt);
  EXPECT_EQ(discovery.warnings,
            std::vector<std::string>{"No WebKit Remote Inspector socket was found for simulator " + std::string(kUdid) +
                                     ". Boot the simulator and open an inspectable Safari page or WKWebView."});
  const auto searches = search_times();
  ASSERT_GE(searches.size(), 3u);
  for (std::size_t i = 1; i < searches.size(); ++i) EXPECT_GE(searches[i] - searches[i - 1], 500ms);

  answer_searches_with(error::AppError::native("Unable to run lsof: No such file or directory (os error 2)"));
  const auto state = wait_state([](const auto& s) { return s.warnings.size() == 1 && s.warnings[0].starts_with("Unable"); });
  EXPECT_EQ(state.state.socket_path, std::nullopt);
  EXPECT_EQ(daemon_.accepted(), 0);
}

TEST_F(DiscoveryMonitorTest, ConnectionEndsRetryAndKeepTheListingUntilReplaced) {
  daemon_.set_answer(answer_as_daemon);
  start();
  ASSERT_EQ(list().first.targets.size(), 1u);

  // The daemon goes away: 500 ms later a new connection with a new identifier; until it
  // publishes, the old listing stays.
  daemon_.set_answer(nullptr);
  const auto closed_at = Clock::now();
  daemon_.close_connection();
  wait_requests([](const Requests& r) {
    return !r.empty() && r.back().connection == 2 && r.back().selector == "_rpc_reportIdentifier:";
  });
  auto requests = daemon_.requests();
  EXPECT_GE(requests.back().at - closed_at, 500ms);
  EXPECT_NE(requests.back().connection_id, requests.front().connection_id);
  auto state = monitor()->snapshot().state;
  EXPECT_EQ(state.pages.size(), 1u);
  EXPECT_EQ(state.socket_path, daemon_.path().string());
  EXPECT_TRUE(state.warnings.empty());

  // The new connection's first publish replaces it.
  daemon_.send("_rpc_reportConnectedApplicationList:", application_list(app_entry("PID:9")));
  state = wait_state([](const auto& s) { return s.applications.contains("PID:9"); }).state;
  EXPECT_TRUE(state.pages.empty());
  EXPECT_EQ(state.applications.size(), 1u);

  // A socket that is still found but refuses connections leaves that listing in place.
  const std::string refused = (dir_.path() / "gone.sock").string();
  answer_searches_with(std::optional<std::string>(refused));
  daemon_.close_connection();
  state = wait_state([&](const auto& s) { return s.socket_path == refused; }).state;
  EXPECT_TRUE(state.applications.contains("PID:9"));
  EXPECT_TRUE(state.warnings.empty());

  // A socket that is no longer found clears it, with the warning.
  answer_searches_with(std::optional<std::string>());
  state = wait_state([](const auto& s) { return !s.warnings.empty(); }).state;
  EXPECT_TRUE(state.applications.empty());
  EXPECT_EQ(state.socket_path, std::nullopt);
}

TEST_F(DiscoveryMonitorTest, ConcurrentFirstRequestsStartOneMonitor) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> searches{0};
  monitors_ = DiscoveryMonitors::create([&, released](std::string, SocketDone done) {
    ++searches;
    released.wait();
    done(std::optional<std::string>());
  });
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<WebKitDiscoveryMonitor>> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] {
      seen[i] = monitors_->monitor(std::string(kUdid));
      seen[i]->ensure_started();
    });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& one : seen) EXPECT_EQ(one, seen[0]);
  EXPECT_EQ(monitors_->running_count(), 1u);
  // The one thread is held in its first search. A second start would have had to join it, so
  // the callers could not have returned.
  while (searches.load() == 0) std::this_thread::yield();
  EXPECT_EQ(searches.load(), 1);
  release.set_value();
  monitors_->stop();
}

TEST_F(DiscoveryMonitorTest, EndsWhenIdleAndStartsAgainOnTheNextRequest) {
  daemon_.set_answer(answer_as_daemon);
  MonitorTimings timings;
  timings.idle_limit = 600ms;
  start(timings);
  ASSERT_EQ(list().first.targets.size(), 1u);
  // Nobody asks: the monitor ends, closes its connection and forgets the listing.
  ASSERT_TRUE(daemon_.wait([](const Requests&, int, int closed) { return closed == 1; }));
  const auto state = wait_state([](const auto& s) { return s.pages.empty() && !s.socket_path; });
  EXPECT_TRUE(state.state.warnings.empty());
  while (monitor()->running()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(monitors_->running_count(), 0u);
  const auto before_end = search_threads();
  ASSERT_FALSE(before_end.empty());
  const auto ended = before_end.back();

  // The next request starts it again from nothing, on a new thread; the start joins the ended
  // one, which searched no more (one that went on searching would hold the start there).
  ASSERT_EQ(list().first.targets.size(), 1u);
  EXPECT_EQ(daemon_.accepted(), 2);
  const auto all = search_threads();
  EXPECT_EQ(std::count(all.begin(), all.end(), ended), std::count(before_end.begin(), before_end.end(), ended));
  EXPECT_GT(all.size(), before_end.size());
  EXPECT_NE(all.back(), ended);
}

// The list's wait runs on its clock: without a target it answers when the clock reaches the
// wait's end, with the state of then, and not a moment before.
TEST_F(DiscoveryMonitorTest, TheFirstAnswerWaitsForTheWaitsEndOnTheListClock) {
  ManualListClock clock;
  auto future = list_without_sockets(clock);
  wait_state([](const auto& s) { return !s.warnings.empty(); });  // searched: nothing to wait for
  for (auto moved = Clock::duration::zero(); moved + kTargetRecheck < kFirstTargetWait; moved += kTargetRecheck) {
    clock.advance(kTargetRecheck);
    ASSERT_NE(future.wait_for(0s), std::future_status::ready) << "answered after " << moved.count();
  }
  clock.advance(kTargetRecheck);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto discovery = future.get();
  EXPECT_TRUE(discovery.targets.empty());
  EXPECT_EQ(discovery.warnings, std::vector<std::string>{no_socket_warning(kUdid)});
  monitors_->stop();
}

TEST_F(DiscoveryMonitorTest, StopAnswersWaitersAndJoinsTheThreads) {
  // A clock that never moves: only the stop can end the wait.
  ManualListClock clock;
  auto future = list_without_sockets(clock);
  monitors_->stop();
  // Answered by the time the stop returns.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(monitors_->running_count(), 0u);
  EXPECT_FALSE(monitor()->running());
  // Later requests start nothing and answer at once.
  auto [late, at_once] = list();
  EXPECT_TRUE(at_once);
  EXPECT_FALSE(monitor()->running());
}

}  // namespace
}  // namespace kelmora::webkit

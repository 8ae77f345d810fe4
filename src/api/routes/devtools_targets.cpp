/*
 * Builds the list of DevTools targets for one simulator, together with the app in its foreground.
 * The simulator list is loaded first, to give the discovery the device's names; then the
 * foreground lookup and the target discovery run side by side, each under its own time limit. Both
 * report into one shared Listing, and the later of the two sends the answer. A failure or timeout
 * costs a part of the answer and leaves a warning or a log line, but does not turn into an error
 * response. The discovery reaches the service through the functions in DevToolsTargetSources and
 * not through the application state.
 */
#include "api/routes/devtools_targets.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/routes/foreground_bindings.hpp"
#include "api/routes/webkit_targets.hpp"
#include "auth/access.hpp"
#include "env/settings.hpp"
#include "json/text.hpp"
#include "logging/logging.hpp"

namespace kelmora::api::routes {

using foreground::ForegroundAppDone;
using foreground::ForegroundAppResult;

namespace {

constexpr std::string_view kDevtoolsTargetsLog = "kelmora::api::routes::devtools";

using devtools::ChromeDevToolsTargetDiscovery;
using devtools::ExternalDevToolsTargets;

// The answer being filled by the two lookups; the last one to settle hands it on.
struct Listing {
  // Guards `answer` and `remaining`, since the two lookups may settle on different threads.
  std::mutex mutex;
  ChromeDevToolsTargetDiscovery answer;
  // Must equal the number of lookups that will settle: 2 goes to 1 and then to 0, which triggers
  // the answer. With a higher count the answer would not be sent.
  int remaining = 2;
  std::function<void(ChromeDevToolsTargetDiscovery)> done;

  // Applies one lookup's part under the lock. Each lookup has to call this once, even when it
  // found nothing.
  template <class Apply>
  void settle(Apply apply) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      apply(answer);
      last = --remaining == 0;
    }
    // `done` runs after the lock is released so that it cannot block on it. By then no other
    // lookup touches `answer`, so it can be moved out.
    if (last) done(std::move(answer));
  }
};

// The foreground lookups in flight by simulator: target lists that ask while one runs take its
// answer, so that a burst of lists starts one detection (and its children) per simulator.
class SharedForegroundLookups {
 public:
  // The first caller for a simulator starts the lookup; later ones add their callback and return,
  // and their own `start` is not run. The entry stays until the lookup calls back, so `start` has
  // to do that exactly once.
  void lookup(const std::string& udid, const std::function<void(ForegroundAppDone)>& start, ForegroundAppDone done) {
    {
      std::lock_guard lock(mutex_);
      auto [it, fresh] = waiting_.try_emplace(udid);
      it->second.push_back(std::move(done));
      if (!fresh) return;
    }
    // Started without the lock, because `start` may call back at once on this thread and the
    // callback takes the same mutex, which would deadlock.
    start([this, udid](ForegroundAppResult found) {
      std::vector<ForegroundAppDone> waiting;
      {
        std::lock_guard lock(mutex_);
        auto it = waiting_.find(udid);
        // The entry is removed before the callbacks run, so a caller arriving from now on starts a
        // new lookup instead of joining one that has finished.
        waiting = std::move(it->second);
        waiting_.erase(it);
      }
      // Called outside the lock, so a callback may itself ask for another lookup. Each one gets a
      // copy of the result.
      for (auto& done : waiting) done(found);
    });
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<ForegroundAppDone>> waiting_;
};

// Process-wide, as the foreground cache is; never destroyed, since lookups may end on pool
// threads while the process exits.
SharedForegroundLookups& shared_foreground_lookups() {
  // The static pointer is set once, even with several threads calling. Since the object is not
  // deleted, the `this` held by running lookups stays valid.
  static auto* lookups = new SharedForegroundLookups;
  return *lookups;
}

// Turns a blank field into an absent one, so that the query does not carry an empty name.
std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

}  // namespace

// The functions hold copies of what they need from the state, so they can outlive the reference
// passed in.
DevToolsTargetSources devtools_target_sources(const AppState& state) {
  DevToolsTargetSources sources;
  sources.list_simulators = [inventory = state.simulator_inventory](app_state::SimulatorInventory::Done done) {
    inventory->list(false, std::move(done));
  };
  sources.foreground_app = [state](std::string udid, std::chrono::steady_clock::duration ttl, ForegroundAppDone done) {
    // Capturing by reference works here because lookup runs this lambda before it returns or not
    // at all; it does not store it.
    shared_foreground_lookups().lookup(
        udid, [&](ForegroundAppDone found) { detect_foreground_app_with_cache_ttl(state, udid, ttl, std::move(found)); },
        std::move(done));
  };
  sources.cached_foreground_app = cached_foreground_app_with_ttl;
  // Concurrent target lists share one discovery, whatever their simulator.
  sources.discover = [discovery = state.devtools_discovery](devtools::ExternalTargetQuery query,
                                                            devtools::ExternalTargetsDone done) {
    discovery->discover(std::move(query), std::move(done));
  };
  sources.after = [pool = state.blocking_pool](runtime::SteadyClock::duration delay, std::function<void()> callback) {
    runtime::after_on_pool(pool, delay, std::move(callback));
  };
  sources.access_token = state.config.access_token;
  // The environment can replace the default limit, within 1 to 120000 milliseconds, the upper end
  // being two minutes.
  sources.discovery_limit = std::chrono::milliseconds(env::clamped_number(
      "KELMORA_TEST_DEVTOOLS_DISCOVERY_LIMIT_MS", static_cast<std::uint32_t>(kDevToolsDiscoveryLimit.count()), 1, 120000));
  return sources;
}

void chrome_devtools_target_discovery(const DevToolsTargetSources& sources, std::string udid,
                                      std::optional<std::string> origin,
                                      std::function<void(ChromeDevToolsTargetDiscovery)> done) {
  // The callbacks run after the caller's reference may have gone, so they share this one constant
  // copy.
  auto held = std::make_shared<const DevToolsTargetSources>(sources);
  sources.list_simulators([held, udid, origin = std::move(origin), done = std::move(done)](
                              error::AppResult<app_state::SimulatorInventory::List> list) mutable {
    // Moved out, so that nothing of the request is released on the inventory's own thread.
    const auto sources = std::move(held);
    auto listing = std::make_shared<Listing>();
    // The identifier and `done` are set without the lock, which is fine as long as neither lookup
    // has started.
    listing->answer.udid = udid;
    listing->done = std::move(done);

    devtools::ExternalTargetQuery query{std::move(origin), sources->access_token, std::nullopt, std::nullopt, udid};
    // Without the list the discovery still runs, just without the device's names, and the answer
    // carries a warning.
    if (!list.ok()) {
      listing->answer.warnings.push_back("Unable to load simulator metadata for DevTools discovery: " +
                                         list.error().message());
    } else {
      for (const auto& simulator : *list) {
        // An identifier that is not in the list leaves both names absent and does not stop the
        // discovery.
        if (simulator.udid != udid) continue;
        query.simulator_name = non_empty(simulator.name);
        query.device_type_name = non_empty(simulator.device_type_name);
        break;
      }
    }

    // The callback gets an empty optional when the limit passes first, so it has three cases:
    // timeout, failed lookup and result. The first two fall back to a cached app, whose allowed
    // age is kDevToolsForegroundFallback.
    runtime::with_time_limit<ForegroundAppResult>(
        sources->after, kDevToolsForegroundLimit,
        [sources, udid](std::function<void(ForegroundAppResult)> found) {
          sources->foreground_app(udid, kDevToolsForegroundTtl, std::move(found));
        },
        [sources, udid, listing](std::optional<ForegroundAppResult> found) {
          std::optional<devtools::ForegroundApp> app;
          if (!found) {
            logging::debug(kDevtoolsTargetsLog, "Timed out loading foreground app for DevTools discovery.");
            app = sources->cached_foreground_app(udid, kDevToolsForegroundFallback);
          } else if (!found->ok()) {
            logging::debug(kDevtoolsTargetsLog, "Unable to load foreground app for DevTools discovery: {}", found->error());
            app = sources->cached_foreground_app(udid, kDevToolsForegroundFallback);
          } else {
            // The first star opens the optional from the time limit, the second the lookup's
            // result.
            app = std::move(**found);
          }
          // Settles in all three cases, even with no app, because the answer waits for both
          // lookups.
          listing->settle([&](ChromeDevToolsTargetDiscovery& answer) { answer.foreground_app = std::move(app); });
        });

    // Started without waiting for the foreground lookup, so the two limits run at the same time
    // instead of adding up.
    runtime::with_time_limit<ExternalDevToolsTargets>(
        sources->after, sources->discovery_limit,
        [sources, query = std::move(query)](std::function<void(ExternalDevToolsTargets)> found) {
          // The lambda is not `mutable`, so `query` is constant here and is copied, not moved.
          sources->discover(query, std::move(found));
        },
        [listing](std::optional<ExternalDevToolsTargets> found) {
          listing->settle([&](ChromeDevToolsTargetDiscovery& answer) {
            // On a timeout `targets` stays empty and the warning tells the client why.
            if (!found) return answer.warnings.push_back("Timed out loading Chrome DevTools targets.");
            answer.targets = std::move(found->targets);
            // Appended, so that a warning about the simulator list from the earlier step is kept.
            answer.warnings.insert(answer.warnings.end(), found->warnings.begin(), found->warnings.end());
          });
        });
  });
}

void chrome_devtools_targets(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto sources = devtools_target_sources(state);
  // The token goes into Metro socket URLs only for a client that showed it: a peer admitted
  // without it (a loopback process, say) does not learn it from the list.
  std::optional<std::string_view> query;
  if (request.query) query = *request.query;
  // `sources` is this request's own copy, so dropping the token here does not affect other
  // requests.
  if (!auth::presents_access_token(state.config, request.headers, query)) sources.access_token.reset();
  chrome_devtools_target_discovery(
      std::move(sources), std::move(udid), request_origin(request.headers),
      [respond = std::move(respond)](ChromeDevToolsTargetDiscovery discovery) {
        // The discovery has no error result, so the status is 200 even when the list is empty.
        // Invalid UTF-8 is replaced because texts from outside the service must not make the whole
        // list fail.
        respond(http::Response::json(
            200, json::dump(devtools::to_json(discovery), json::InvalidUtf8::replace)));
      });
}

}  // namespace kelmora::api::routes

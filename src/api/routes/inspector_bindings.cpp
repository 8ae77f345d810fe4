/*
 * Supplies the inspector client's discovery with closures over the service's hub, blocking pool
 * and foreground lookups. The discovery can then ask for the frontmost process, the connected
 * agents and the published ones, and query an agent through its session or directly on a port. The
 * session functions build such a discovery for each call, and the closures own copies of what they
 * need.
 */
#include "api/routes/inspector_bindings.hpp"

#include <chrono>
#include <memory>

#include "api/routes/foreground_bindings.hpp"

namespace kelmora::api::routes {

using foreground::blocking_pool_tool_runner;
using foreground::ForegroundAppResult;
using foreground::ProcessIdentifierResult;
using inspector_client::FrontmostProcessDone;
using inspector_client::InspectorDiscovery;
using inspector_client::InspectorQueryDone;
using inspector_client::InspectorSessionDone;
using inspector_client::PublishedInspectorsDone;

namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds kForegroundAppTtl{500};

}  // namespace

void inspector_frontmost_process_identifier(const AppState& state, std::string udid, FrontmostProcessDone done) {
  // The callback is mutable so that it can move `udid` and `done` into the second lookup, which
  // starts only if the first gives no usable process.
  frontmost_process_identifier(state, udid, [state, udid, done = std::move(done)](ProcessIdentifierResult hit) mutable {
    // A failed lookup, no hit and an identifier below 1 are treated alike: a hit of 0 goes on to
    // the foreground app.
    if (hit.ok() && *hit && **hit >= 1) return done(**hit);
    foreground_app_for_simulator_with_cache_ttl(state, std::move(udid), kForegroundAppTtl,
                                                [done = std::move(done)](ForegroundAppResult app) {
                                                  if (app.ok() && *app && (*app)->process_identifier >= 1)
                                                    return done((*app)->process_identifier);
                                                  done(std::nullopt);
                                                });
  });
}

InspectorDiscovery inspector_discovery(const AppState& state) {
  InspectorDiscovery discovery;
  discovery.frontmost = [state](const std::string& udid, FrontmostProcessDone done) {
    inspector_frontmost_process_identifier(state, udid, std::move(done));
  };
  discovery.connected = [hub = state.inspectors] { return hub.connected(); };
  discovery.published = [hub = state.inspectors, pool = state.blocking_pool](PublishedInspectorsDone done) {
    const auto& advertisement = hub.advertisement();
    // Without an advertisement there is no registry path to read, so the answer is an empty list
    // at once, on the calling thread.
    if (!advertisement) return done({});
    // Both closures given to the pool need the one completion, so they share it. The first reads
    // the registry file within the pool's job; the second answers with an empty list.
    auto finish = std::make_shared<PublishedInspectorsDone>(std::move(done));
    pool->spawn([path = advertisement->registry_path, finish] { (*finish)(inspector::read_published_inspectors(path)); },
                [finish] { (*finish)({}); });
  };
  discovery.query = [hub = state.inspectors](const InspectorSession& session, std::string method, Json params,
                                             InspectorQueryDone done) {
    query_inspector_session(hub, session, std::move(method), std::move(params), std::move(done));
  };
  // Needs no hub: the port alone says where the agent is.
  discovery.query_port = [](std::uint16_t port, std::string method, Json params, InspectorQueryDone done) {
    query_inspector_agent_on_port(port, std::move(method), std::move(params), std::move(done));
  };
  discovery.run_tool = blocking_pool_tool_runner(state.blocking_pool);
  return discovery;
}

void inspector_session_for_process(const AppState& state, std::string udid, std::int64_t process_identifier,
                                   InspectorSessionDone done) {
  // The discovery as first argument selects the inspector client's overload, not this function
  // again.
  inspector_session_for_process(inspector_discovery(state), std::move(udid), process_identifier, std::move(done));
}

void inspector_session_for_state(const AppState& state, std::string udid, InspectorSessionDone done) {
  // Tested before any discovery is built, so a runtime with its own discovery bypasses the hub,
  // registry and ports set up above. A missing runtime is allowed at this check.
  if (state.accessibility_runtime && state.accessibility_runtime->inspector_discovery)
    return state.accessibility_runtime->inspector_discovery(udid, std::move(done));
  inspector_session_for_discovery(inspector_discovery(state), std::move(udid), std::move(done));
}

}  // namespace kelmora::api::routes

/*
 * Answers which pages of a simulator can be inspected, in two asynchronous steps: the cached
 * inventory is asked whether the UDID exists, and only then does discovery run for it. Each way
 * out goes through answer(), so a failed listing is also a 200 with its message as a warning.
 */
#include "api/routes/webkit_targets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "app_state/simulator_inventory.hpp"
#include "json/text.hpp"
#include "webkit/discovery_monitor.hpp"

namespace kelmora::api::routes {

namespace {

void answer(const http::Responder& respond, const webkit::WebKitTargetDiscovery& discovery) {
  respond(http::Response::json(
      200, json::dump(webkit::to_json(discovery), json::InvalidUtf8::replace)));
}

}  // namespace

std::optional<std::string> request_origin(const http::Headers& headers) {
  if (auto origin = headers.get("Origin"); origin && (origin->empty() || http::is_header_text(*origin)))
    return std::string(*origin);
  if (auto host = headers.get_text("Host")) return "http://" + std::string(*host);
  return std::nullopt;
}

void webkit_targets(const AppState& state, http::Request request, http::Responder respond) {
  std::string udid(request.param("udid").value_or(""));
  auto origin = request_origin(request.headers);
  // The callback keeps neither the state nor the inventory (whose own thread may run it).
  std::weak_ptr<webkit::DiscoveryMonitors> monitors = state.webkit_monitors;
  // Mutable because the origin is moved out on the way to discovery, so the callback is good for
  // one run.
  state.simulator_inventory->list(false, [monitors, udid, origin = std::move(origin), respond = std::move(respond)](
                                             error::AppResult<app_state::SimulatorInventory::List> list) mutable {
    if (!list.ok()) return answer(respond, webkit::WebKitTargetDiscovery{udid, std::nullopt, {}, {list.error().message()}});
    const bool known = std::any_of(list->begin(), list->end(), [&](const auto& simulator) { return simulator.udid == udid; });
    auto registry = monitors.lock();
    // Monitors that are already gone give the same answer as an unknown UDID. The locked pointer
    // keeps them alive through the call below.
    if (!known || !registry) return answer(respond, webkit::no_socket_discovery(udid));
    webkit::discover_targets(*registry, udid, std::move(origin),
                             [respond](webkit::WebKitTargetDiscovery discovery) { answer(respond, discovery); });
  });
}

}  // namespace kelmora::api::routes

/*
 * Builds the metrics JSON from the shared counters and one entry per session in the registry, then
 * answers with it in the same call, without going through the pool.
 */
#include "api/routes/metrics.hpp"

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "metrics/counters.hpp"
#include "simulators/registry.hpp"

namespace kelmora::api::routes {

nlohmann::json metrics_report(const AppState& state) {
  auto report = metrics::counters::metrics_snapshot_value(state.metrics->snapshot());
  auto encoders = nlohmann::json::array();
  for (const auto& session : state.registry.values()) {
    auto snapshot = session.snapshot();
    // The snapshot is local to this pass of the loop, so its encoder part can be moved out instead
    // of copied.
    auto found = snapshot.find("encoder");
    encoders.push_back({{"udid", session.udid()},
                        {"encoder", found != snapshot.end() ? std::move(*found) : nlohmann::json::object()}});
  }
  report["encoders"] = std::move(encoders);
  return report;
}

void metrics(const AppState& state, http::Request, http::Responder respond) {
  respond(http::Response::json(200, json::dump(metrics_report(state), json::InvalidUtf8::replace)));
}

}  // namespace kelmora::api::routes

/*
 * Takes in stream statistics reported by clients and lists the ones kept. A report passes through
 * body parsing and a blank check, then updates the foreground state and finally the metrics, which
 * the listing reads back as a snapshot.
 */
#include "api/routes/client_stream_stats.hpp"

#include <nlohmann/json.hpp>

#include "api/error_response.hpp"
#include "app_state/stream_client_foreground.hpp"
#include "error/app_error.hpp"
#include "api/body_reader.hpp"
#include "json/text.hpp"
#include "metrics/client_stream_stats.hpp"
#include "metrics/counters.hpp"
#include "text/utf8.hpp"

namespace kelmora::api::routes {

void client_stream_stats(const AppState& state, http::Request, http::Responder respond) {
  auto reports = nlohmann::ordered_json::array();
  for (const auto& report : state.metrics->client_stream_stats_snapshot())
    reports.push_back(metrics::counters::client_stream_stats_value(report));
  nlohmann::ordered_json body = {{"clientStreams", std::move(reports)}};
  respond(http::Response::json(200, json::dump(body)));
}

void record_client_stream_stats(const AppState& state, http::Request request, http::Responder respond) {
  auto report = api::read_body<metrics::counters::ClientStreamStats>(request);
  if (!report.ok()) return respond(std::move(report).error());
  // Trimming serves the test alone: an id of two spaces is refused, while " a " is stored with its
  // spaces.
  if (text::trim_unicode(report->client_id).empty() || text::trim_unicode(report->kind).empty())
    return respond(error_response(error::AppError::bad_request("Request body must include `clientId` and `kind`.")));
  // Must come before the metrics call, which moves the report away.
  apply_stream_client_foreground_from_stats(state, *report);
  state.metrics->record_client_stream_stats(std::move(report).value());
  respond(http::Response::json(200, R"({"ok":true})"));
}

}  // namespace kelmora::api::routes

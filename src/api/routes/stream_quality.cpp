/*
 * Reads and changes the stream settings. The read is answered directly on the calling thread,
 * while a change is parsed there and then applied on the blocking pool, whose task sends the
 * answer.
 */
#include "api/routes/stream_quality.hpp"

#include <nlohmann/json.hpp>

#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "json/text.hpp"
#include "runtime/blocking_pool.hpp"
#include "stream_settings/quality_change.hpp"

namespace kelmora::api::routes {

void stream_quality(const AppState& state, http::Request, http::Responder respond) {
  respond(http::Response::json(200, json::dump(stream_settings::stream_quality_response(state))));
}

void set_stream_quality(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = api::read_body<StreamQualityPayload>(request);
  // The reader's error is already a complete response, so it goes out as it is and no task is
  // queued.
  if (!payload.ok()) return respond(std::move(payload).error());
  // Rebuilding the live encoders re-reads each display through its queue: not on this worker.
  auto shared = std::make_shared<StreamQualityPayload>(std::move(payload).value());
  // The first function applies the change and answers; the second answers in its place when the
  // task is cancelled, so the client is not left waiting.
  state.blocking_pool->spawn(
      [state, shared, respond] {
        auto answer = apply_stream_quality_payload(state, *shared);
        if (!answer.ok()) return respond(error_response(answer.error()));
        respond(http::Response::json(200, answer->dump()));
      },
      [respond] { respond(error_response(error::AppError::internal("Failed to join stream quality task: cancelled"))); });
}

}  // namespace kelmora::api::routes

/*
 * Takes a viewer's offer from the request body and has the transport code create the answer.
 * Parsing happens on the calling thread; the negotiation runs on the blocking pool with copies of
 * the state, the services and the client's stop token, since the handler has returned by then.
 */
#include "api/routes/webrtc_offer.hpp"

#include <memory>

#include "api/body_reader.hpp"
#include "api/error_response.hpp"
#include "runtime/blocking_pool.hpp"
#include "transport/webrtc/offer.hpp"

namespace kelmora::api::routes {

namespace {

// The route's services on the service's WebRTC loop and media-stream table.
transport::webrtc::OfferServices offer_services(const AppState& state) {
  // Starts from the transport's own defaults and replaces just the media part.
  auto services = transport::webrtc::offer_services();
  services.media = {state.webrtc_stack, state.media_streams};
  return services;
}

}  // namespace

void webrtc_offer(const AppState& state, http::Request request, http::Responder respond) {
  auto payload = api::read_body<transport::webrtc::WebRtcOfferPayload>(request);
  if (!payload.ok()) return respond(std::move(payload).error());
  std::string device(request.param("udid").value_or(""));
  auto shared = std::make_shared<transport::webrtc::WebRtcOfferPayload>(std::move(payload).value());
  state.blocking_pool->spawn(
      [state, services = offer_services(state), device, shared, respond, gone = request.client_gone] {
        // Moves the payload out of its shared holder, so the task can use it only once. The stop
        // token lets the negotiation learn that the client has left.
        auto answer = transport::webrtc::create_answer(state, device, std::move(*shared), services, gone);
        if (!answer.ok()) return respond(error_response(answer.error()));
        respond(http::Response::json(200, transport::webrtc::answer_body(*answer)));
      },
      [respond] { respond(error_response(error::AppError::internal("Failed to join WebRTC offer task: cancelled"))); });
}

}  // namespace kelmora::api::routes

#pragma once
// The stream metrics answer: the service-wide counters, the kept client reports and the
// encoder statistics of every live simulator session.
#include <nlohmann/json_fwd.hpp>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace kelmora::api::routes {

//! The counters' snapshot plus "encoders": one {"encoder", "udid"} object per live session,
//! "encoder" being its native statistics ({} when none). Every object is sorted by key. Reads
//! each session's statistics through the native layer on the calling thread.
nlohmann::json metrics_report(const AppState& state);

//! GET /api/metrics.
void metrics(const AppState& state, http::Request request, http::Responder respond);

}  // namespace kelmora::api::routes
